// The product path's per-instruction debug trace: cycles, instruction,
// operand, registers and the whole stack. It reads memory directly, so
// tracing has no side effects.
#include <cstdio>
#include <cstring>

#include "cpu/cpu.h"

namespace NES {

void CPU::printTrace(uint16_t opcodeAddress, Cell operand) {
    char line[256];
    std::memset(line, 0, sizeof line);
    const uint16_t at = mirrorAddress(opcodeAddress);
    const uint8_t opcode = memory[at];
    if (mnemonics[opcode] && modeNames[opcode]) {
        unsigned operandBytes = 0;
        for (int i = instrLength - 1; i >= 1; --i)
            operandBytes = operandBytes << 8 | memory[static_cast<uint16_t>(at + i)];
        uint16_t address = 0;
        uint8_t value = A;  // the accumulator has no address: shown as 0000
        if (operand != kAccumulator) {
            address = mirrorAddress(static_cast<uint16_t>(operand));
            value = memory[address];
        }
        std::snprintf(line, sizeof line,
                      "Cycles: %li, 0x%02x: %s, %s $%04x->%04x=%02x, PC=$%04x - A=%02x - X=%02x - Y=%02x - P=%02x",
                      static_cast<long>(cycles), opcode, mnemonics[opcode], modeNames[opcode], operandBytes, address,
                      value, PC, A, X, Y, P);
    } else {
        std::snprintf(line, sizeof line, "0x%02x: ---", opcode);
    }
    std::printf("%s ", line);
    std::printf("SP: %02x [", SP);
    if (SP != 0xFF) {
        std::printf("%02x", memory[0x1FF]);
        for (int i = 0xFE; i > SP; --i) std::printf(",%02x", memory[0x100 + i]);
    }
    std::printf("]\n");
}

}  // namespace NES
