// The product path's opcode tables, which the trace and the tests read:
// mnemonics, mode names and cycle counts, from the compile-time decode of
// the opcode's bit groups.
#include <cstdint>

#include "cpu/cpu.h"
#include "cpu/decode.h"

namespace NES {
namespace {

// Indexed by Mode.
const char* const kModeNames[] = {nullptr, "impl", "acc",  "imm", "zpg",  "zpgx", "zpgy",
                                  "abs",   "absx", "absy", "ind", "xind", "indy", "rel"};
// Indexed by Op.
const char* const kOpNames[] = {
    nullptr, "ORA", "AND", "EOR", "ADC", "STA", "LDA", "CMP", "SBC", "ASL", "ROL", "LSR", "ROR", "STX", "LDX",
    "DEC",   "INC", "TXA", "TAX", "DEX", "NOP", "TXS", "TSX", "BIT", "JMP", "STY", "LDY", "CPY", "CPX", "PHP",
    "PLP",   "PHA", "PLA", "DEY", "TAY", "INY", "INX", "CLC", "SEC", "CLI", "SEI", "TYA", "CLV", "CLD", "SED",
    "BPL",   "BMI", "BVC", "BVS", "BCC", "BCS", "BNE", "BEQ", "BRK", "JSR", "RTI", "RTS",
};
static_assert(sizeof kOpNames / sizeof kOpNames[0] == static_cast<int>(Op::RTS) + 1, "a name per operation");
static_assert(sizeof kModeNames / sizeof kModeNames[0] == static_cast<int>(Mode::Rel) + 1, "a name per mode");

}  // namespace

void CPU::buildOpcodeTable() {
    for (int opcode = 0; opcode < 256; ++opcode) {
        const Decoded d = decode(opcode);
        modeNames[opcode] = kModeNames[static_cast<int>(d.mode)];
        mnemonics[opcode] = kOpNames[static_cast<int>(d.op)];
    }
}

void CPU::loadCycleTables() {
    for (int i = 0; i < 256; ++i) {
        baseCycles[i] = static_cast<uint8_t>(kBaseCycleDigits[i] - '0');
        pageCrossCycles[i] = static_cast<uint8_t>(kPageCrossCycleDigits[i] - '0');
    }
}

}  // namespace NES
