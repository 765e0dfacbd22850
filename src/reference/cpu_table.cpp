// Test oracle, built only into the test module: the CPU as it was first
// written, kept as the reference the fast one is checked against: an
// addressing routine and an operation routine per opcode, called through
// tables built from the opcode's bit groups, every memory access through
// the bus.
#include <cstdint>

#include "cpu/cpu.h"
#include "ppu/ppu.h"
#include "reference/reference.h"

namespace NES {
namespace reference {
namespace {

using AddressingRoutine = Cell (*)(CPU&, Cell);
using OperationRoutine = void (*)(CPU&, Cell);

// ---- Addressing routines: given the cell after the opcode, set
// instrLength and return the operand cell. ----

Cell accumulator(CPU&, Cell) { return kAccumulator; }

Cell immediate(CPU& c, Cell next) {
    c.instrLength = 2;
    return next;
}

Cell zeroPage(CPU& c, Cell next) {
    c.instrLength = 2;
    return c.busRead(static_cast<uint16_t>(next));
}

Cell zeroPageX(CPU& c, Cell next) {
    c.instrLength = 2;
    return static_cast<uint8_t>(c.busRead(static_cast<uint16_t>(next)) + c.X);
}

Cell zeroPageY(CPU& c, Cell next) {
    c.instrLength = 2;
    return static_cast<uint8_t>(c.busRead(static_cast<uint16_t>(next)) + c.Y);
}

Cell absolute(CPU& c, Cell next) {
    c.instrLength = 3;
    const uint8_t high = c.busRead(static_cast<uint16_t>(next + 1));
    const uint8_t low = c.busRead(static_cast<uint16_t>(next));
    return static_cast<uint16_t>(high << 8 | low);
}

Cell indexed(CPU& c, Cell next, uint8_t index) {
    c.instrLength = 3;
    const uint8_t low = c.busRead(static_cast<uint16_t>(next));
    const uint8_t high = c.busRead(static_cast<uint16_t>(next + 1));
    c.pageCrossed = low + index > 255;
    return static_cast<uint16_t>((high << 8 | low) + index);
}

Cell absoluteX(CPU& c, Cell next) { return indexed(c, next, c.X); }
Cell absoluteY(CPU& c, Cell next) { return indexed(c, next, c.Y); }

Cell indirect(CPU& c, Cell next) {
    c.instrLength = 3;
    // The pointer bytes come straight from memory (no bus effects), but
    // folded, so code running in a mirrored program bank finds them.
    const uint16_t lowAt = c.mirrorAddress(static_cast<uint16_t>(next));
    const uint16_t highAt = c.mirrorAddress(static_cast<uint16_t>(next + 1));
    // A pointer in the PPU registers reads PPUSTATUS as the PPU left it.
    if ((lowAt & 0xE000) == 0x2000 || (highAt & 0xE000) == 0x2000) c.syncPpu();
    const uint16_t pointer = static_cast<uint16_t>(c.memory[highAt] << 8 | c.memory[lowAt]);
    // The 6502 does not carry into the pointer's high byte.
    const uint8_t high = c.busRead(static_cast<uint16_t>((pointer & 0xFF00) | ((pointer + 1) & 0xFF)));
    const uint8_t low = c.busRead(pointer);
    return static_cast<uint16_t>(high << 8 | low);
}

Cell indexedIndirect(CPU& c, Cell next) {
    c.instrLength = 2;
    const unsigned t = c.busRead(static_cast<uint16_t>(next)) + c.X;
    const uint8_t high = c.busRead(static_cast<uint8_t>(t + 1));
    const uint8_t low = c.busRead(static_cast<uint8_t>(t));
    return static_cast<uint16_t>(high << 8 | low);
}

Cell indirectIndexed(CPU& c, Cell next) {
    c.instrLength = 2;
    const uint8_t zp = c.busRead(static_cast<uint16_t>(next));
    const uint8_t high = c.busRead(static_cast<uint8_t>(zp + 1));
    const uint8_t low = c.busRead(zp);
    c.pageCrossed = low + c.Y > 255;
    return static_cast<uint16_t>((high << 8 | low) + c.Y);
}

Cell relative(CPU& c, Cell next) {
    c.instrLength = 2;
    const int8_t offset = static_cast<int8_t>(c.busRead(static_cast<uint16_t>(next)));
    return static_cast<uint16_t>(c.PC + offset);  // destination minus 2
}

// ---- Operation routines ----

void setZN(CPU& c, uint8_t r) {
    c.setFlag('Z', r == 0);
    c.setFlag('N', (r & 0x80) != 0);
}

void LDA(CPU& c, Cell cell) { setZN(c, c.A = c.readCell(cell)); }
void LDX(CPU& c, Cell cell) { setZN(c, c.X = c.readCell(cell)); }
void LDY(CPU& c, Cell cell) { setZN(c, c.Y = c.readCell(cell)); }
void STA(CPU& c, Cell cell) { c.writeCell(cell, c.A); }
void STX(CPU& c, Cell cell) { c.writeCell(cell, c.X); }
void STY(CPU& c, Cell cell) { c.writeCell(cell, c.Y); }
void AND(CPU& c, Cell cell) { setZN(c, c.A &= c.readCell(cell)); }
void ORA(CPU& c, Cell cell) { setZN(c, c.A |= c.readCell(cell)); }
void EOR(CPU& c, Cell cell) { setZN(c, c.A ^= c.readCell(cell)); }

void ADC(CPU& c, Cell cell) {
    const uint8_t m = c.readCell(cell);
    const unsigned s = c.A + m + (c.getFlag('C') ? 1 : 0);
    c.setFlag('C', s > 255);
    c.setFlag('V', (~(c.A ^ m) & (c.A ^ s) & 0x80) != 0);
    setZN(c, c.A = static_cast<uint8_t>(s));
}

void SBC(CPU& c, Cell cell) {
    const uint8_t m = c.readCell(cell);
    const int d = c.A - m - (c.getFlag('C') ? 0 : 1);
    c.setFlag('C', d >= 0);
    c.setFlag('V', ((c.A ^ m) & (c.A ^ d) & 0x80) != 0);
    setZN(c, c.A = static_cast<uint8_t>(d));
}

void compare(CPU& c, uint8_t r, Cell cell) {
    const uint8_t m = c.readCell(cell);
    c.setFlag('C', r >= m);
    c.setFlag('Z', r == m);
    c.setFlag('N', (static_cast<uint8_t>(r - m) & 0x80) != 0);
}
void CMP(CPU& c, Cell cell) { compare(c, c.A, cell); }
void CPX(CPU& c, Cell cell) { compare(c, c.X, cell); }
void CPY(CPU& c, Cell cell) { compare(c, c.Y, cell); }

void BIT(CPU& c, Cell cell) {
    const uint8_t m = c.readCell(cell);
    c.setFlag('Z', (c.A & m) == 0);
    c.setFlag('V', (m & 0x40) != 0);
    c.setFlag('N', (m & 0x80) != 0);
}

void ASL(CPU& c, Cell cell) {
    const uint8_t m = c.readCell(cell);
    const uint8_t r = static_cast<uint8_t>(m << 1);
    c.setFlag('C', (m & 0x80) != 0);
    c.writeCell(cell, r);
    setZN(c, r);
}

void LSR(CPU& c, Cell cell) {
    const uint8_t m = c.readCell(cell);
    const uint8_t r = m >> 1;
    c.setFlag('C', (m & 0x01) != 0);
    c.writeCell(cell, r);
    c.setFlag('Z', r == 0);
    c.setFlag('N', false);
}

void ROL(CPU& c, Cell cell) {
    const uint8_t m = c.readCell(cell);
    const uint8_t r = static_cast<uint8_t>(m << 1 | (c.getFlag('C') ? 1 : 0));
    c.setFlag('C', (m & 0x80) != 0);
    c.writeCell(cell, r);
    setZN(c, r);
}

void ROR(CPU& c, Cell cell) {
    const uint8_t m = c.readCell(cell);
    const uint8_t r = static_cast<uint8_t>((c.getFlag('C') ? 0x80 : 0) | m >> 1);
    c.setFlag('C', (m & 0x01) != 0);
    c.writeCell(cell, r);
    setZN(c, r);
}

void INC(CPU& c, Cell cell) {
    const uint8_t r = static_cast<uint8_t>(c.readCell(cell) + 1);
    c.writeCell(cell, r);
    setZN(c, r);
}

void DEC(CPU& c, Cell cell) {
    const uint8_t r = static_cast<uint8_t>(c.readCell(cell) - 1);
    c.writeCell(cell, r);
    setZN(c, r);
}

void INX(CPU& c, Cell) { setZN(c, ++c.X); }
void INY(CPU& c, Cell) { setZN(c, ++c.Y); }
void DEX(CPU& c, Cell) { setZN(c, --c.X); }
void DEY(CPU& c, Cell) { setZN(c, --c.Y); }
void TAX(CPU& c, Cell) { setZN(c, c.X = c.A); }
void TAY(CPU& c, Cell) { setZN(c, c.Y = c.A); }
void TXA(CPU& c, Cell) { setZN(c, c.A = c.X); }
void TYA(CPU& c, Cell) { setZN(c, c.A = c.Y); }
void TSX(CPU& c, Cell) { setZN(c, c.X = c.SP); }
void TXS(CPU& c, Cell) { c.SP = c.X; }
void PHA(CPU& c, Cell) { c.push(c.A); }
void PHP(CPU& c, Cell) { c.push(c.P | 0x30); }
void PLA(CPU& c, Cell) { setZN(c, c.A = c.pull()); }
void PLP(CPU& c, Cell) { c.P = c.pull(); }
void CLC(CPU& c, Cell) { c.setFlag('C', false); }
void CLD(CPU& c, Cell) { c.setFlag('D', false); }
void CLI(CPU& c, Cell) { c.setFlag('I', false); }
void CLV(CPU& c, Cell) { c.setFlag('V', false); }
void SEC(CPU& c, Cell) { c.setFlag('C', true); }
void SED(CPU& c, Cell) { c.setFlag('D', true); }
void SEI(CPU& c, Cell) { c.setFlag('I', true); }
void NOP(CPU&, Cell) {}

// Control transfers store target - instrLength: the step then adds it back.
void JMP(CPU& c, Cell cell) { c.PC = static_cast<uint16_t>(cell - c.instrLength); }

void JSR(CPU& c, Cell cell) {
    const uint16_t ret = static_cast<uint16_t>(c.PC + c.instrLength - 1);
    c.push(static_cast<uint8_t>(ret >> 8));
    c.push(static_cast<uint8_t>(ret));
    c.PC = static_cast<uint16_t>(cell - c.instrLength);
}

void RTS(CPU& c, Cell) {
    const uint8_t low = c.pull();
    const uint8_t high = c.pull();
    c.PC = static_cast<uint16_t>(high << 8 | low);
}

void RTI(CPU& c, Cell) {
    c.P = c.pull();
    const uint8_t low = c.pull();
    const uint8_t high = c.pull();
    c.PC = static_cast<uint16_t>((high << 8 | low) - 1);
}

void BRK(CPU& c, Cell) {
    const uint16_t ret = static_cast<uint16_t>(c.PC + 2);
    c.push(static_cast<uint8_t>(ret >> 8));
    c.push(static_cast<uint8_t>(ret));
    c.P |= 0x30;
    c.push(c.P);
    c.setFlag('I', true);
    c.instrLength = 3;
    const uint8_t high = c.busRead(static_cast<uint16_t>(c.irqVectorAddr + 1));
    const uint8_t low = c.busRead(c.irqVectorAddr);
    c.PC = static_cast<uint16_t>((high << 8 | low) - 3);
}

template <char Flag, bool Set>
void branch(CPU& c, Cell cell) {
    c.cycles += 2;
    if (c.getFlag(Flag) != Set) return;
    c.cycles += 1;
    const uint16_t destination = static_cast<uint16_t>(cell + 2);
    // The page compared is the branch opcode's own.
    if ((destination & 0xFF00) != (c.PC & 0xFF00)) c.cycles += 1;
    c.PC = static_cast<uint16_t>(cell);
}

struct Mode {
    const char* name;
    AddressingRoutine routine;
};
const Mode kImpl{"impl", nullptr};
const Mode kAcc{"acc", accumulator};
const Mode kImm{"imm", immediate};
const Mode kZpg{"zpg", zeroPage};
const Mode kZpgX{"zpgx", zeroPageX};
const Mode kZpgY{"zpgy", zeroPageY};
const Mode kAbs{"abs", absolute};
const Mode kAbsX{"absx", absoluteX};
const Mode kAbsY{"absy", absoluteY};
const Mode kInd{"ind", indirect};
const Mode kXInd{"xind", indexedIndirect};
const Mode kIndY{"indy", indirectIndexed};
const Mode kRel{"rel", relative};
const Mode kNone{nullptr, nullptr};

struct Operation {
    const char* mnemonic;
    OperationRoutine routine;
};
#define OP(name) \
    Operation { #name, name }
const Operation kNoOperation{nullptr, nullptr};

struct Tables {
    AddressingRoutine addressing[256];
    OperationRoutine operation[256];
    const char* mnemonics[256];
    const char* modeNames[256];
    Tables();
};

Tables::Tables() {
    // Group 1 (cc = 01): the ALU instructions.
    const Mode aluModes[8] = {kXInd, kZpg, kImm, kAbs, kIndY, kZpgX, kAbsY, kAbsX};
    const Operation aluOps[8] = {OP(ORA), OP(AND), OP(EOR), OP(ADC), OP(STA), OP(LDA), OP(CMP), OP(SBC)};
    // Group 2 (cc = 10): shifts, X loads and stores, memory increments.
    const Operation rmwOps[8] = {OP(ASL), OP(ROL), OP(LSR), OP(ROR), OP(STX), OP(LDX), OP(DEC), OP(INC)};
    const Operation group2OneByte[8] = {kNoOperation, kNoOperation, kNoOperation, kNoOperation,
                                        OP(TXA),      OP(TAX),      OP(DEX),      OP(NOP)};
    // Group 0 (cc = 00): control flow, Y and compare instructions.
    const Operation group0Ops[8] = {kNoOperation, OP(BIT), OP(JMP), OP(JMP), OP(STY), OP(LDY), OP(CPY), OP(CPX)};
    const Operation stackOps[8] = {OP(PHP), OP(PLP), OP(PHA), OP(PLA), OP(DEY), OP(TAY), OP(INY), OP(INX)};
    const Operation flagOps[8] = {OP(CLC), OP(SEC), OP(CLI), OP(SEI), OP(TYA), OP(CLV), OP(CLD), OP(SED)};
    const Operation branches[8] = {{"BPL", branch<'N', false>}, {"BMI", branch<'N', true>},
                                   {"BVC", branch<'V', false>}, {"BVS", branch<'V', true>},
                                   {"BCC", branch<'C', false>}, {"BCS", branch<'C', true>},
                                   {"BNE", branch<'Z', false>}, {"BEQ", branch<'Z', true>}};
    const Operation group0Row0[8] = {OP(BRK), OP(JSR), OP(RTI), OP(RTS), kNoOperation, OP(LDY), OP(CPY), OP(CPX)};
    const Mode group0Row0Modes[8] = {kImpl, kAbs, kImpl, kImpl, kNone, kImm, kImm, kImm};

    for (int opcode = 0; opcode < 256; ++opcode) {
        const int aaa = opcode >> 5, bbb = (opcode >> 2) & 7, cc = opcode & 3;
        Mode mode = kNone;
        Operation op = kNoOperation;
        if (cc == 1) {
            mode = aluModes[bbb];
            op = aluOps[aaa];
        } else if (cc == 2) {
            op = rmwOps[aaa];
            const bool xRegister = aaa == 4 || aaa == 5;  // STX, LDX index with Y
            switch (bbb) {
                case 0: mode = kImm; break;
                case 1: mode = kZpg; break;
                case 2:
                    if (aaa < 4) {
                        mode = kAcc;
                    } else {
                        mode = kImpl;
                        op = group2OneByte[aaa];
                    }
                    break;
                case 3: mode = kAbs; break;
                case 4: mode = kNone; break;  // acts on the byte after the opcode
                case 5: mode = xRegister ? kZpgY : kZpgX; break;
                case 6:
                    mode = kImpl;
                    if (aaa == 4) op = OP(TXS);
                    if (aaa == 5) op = OP(TSX);
                    break;
                case 7: mode = aaa == 5 ? kAbsY : kAbsX; break;
            }
        } else if (cc == 0) {
            switch (bbb) {
                case 0:
                    mode = group0Row0Modes[aaa];
                    op = group0Row0[aaa];
                    break;
                case 2:
                    mode = kImpl;
                    op = stackOps[aaa];
                    break;
                case 4:
                    mode = kRel;
                    op = branches[aaa];
                    break;
                case 6:
                    mode = kImpl;
                    op = flagOps[aaa];
                    break;
                default: {
                    const Mode modes[8] = {kNone, kZpg, kNone, kAbs, kNone, kZpgX, kNone, kAbsX};
                    mode = (bbb == 3 && aaa == 3) ? kInd : modes[bbb];
                    op = group0Ops[aaa];
                    // Only these combinations exist; the others keep the
                    // addressing routine alone.
                    const bool valid = (aaa == 1 && (bbb == 1 || bbb == 3)) || (aaa == 2 && bbb == 3) ||
                        (aaa == 3 && bbb == 3) || (aaa == 4 && bbb != 7) || aaa == 5 ||
                        ((aaa == 6 || aaa == 7) && (bbb == 1 || bbb == 3));
                    if (!valid) op = kNoOperation;
                    break;
                }
            }
        } else {
            const Mode modes[8] = {kNone, kZpg, kNone, kAbs, kNone, kZpgX, kNone, kAbsX};
            mode = modes[bbb];
        }
        addressing[opcode] = mode.routine;
        modeNames[opcode] = mode.name;
        operation[opcode] = op.routine;
        mnemonics[opcode] = op.mnemonic;
    }
}

#undef OP

const Tables& tables() {
    static const Tables built;
    return built;
}

}  // namespace

bool referenceHasAddressing(int opcode) { return tables().addressing[opcode & 0xFF] != nullptr; }
bool referenceHasOperation(int opcode) { return tables().operation[opcode & 0xFF] != nullptr; }
const char* referenceMnemonic(int opcode) { return tables().mnemonics[opcode & 0xFF]; }
const char* referenceModeName(int opcode) { return tables().modeNames[opcode & 0xFF]; }

void referenceCpuStep(CPU& c) {
    const Tables& t = tables();
    c.stepStartCycles = c.cycles;
    c.instrLength = 1;
    const uint16_t opcodeAddress = c.PC;
    const uint8_t opcode = c.busRead(c.PC);

    Cell cell = static_cast<uint16_t>(c.PC + 1);
    c.pageCrossed = false;
    if (AddressingRoutine address = t.addressing[opcode]) cell = address(c, cell);

    c.cycles += c.pageCrossed ? c.pageCrossCycles[opcode] : c.baseCycles[opcode];

    const bool nmi = c.nmiSample && (c.memory[0x2000] & 0x80);
    c.nmiSample = c.ppu->nmiPending;

    if (c.traceEnabled) c.printTrace(opcodeAddress, cell);

    if (OperationRoutine operation = t.operation[opcode]) operation(c, cell);

    c.PC = static_cast<uint16_t>(c.PC + c.instrLength);

    uint16_t vector = 0;
    if (nmi && !c.nmiPrevious) {
        vector = c.nmiVectorAddr;
    } else if (c.irqPending && !c.getFlag('I')) {
        c.irqPending = 0;
        vector = c.irqVectorAddr;
    }
    if (vector) {
        c.push(static_cast<uint8_t>(c.PC >> 8));
        c.push(static_cast<uint8_t>(c.PC));
        c.push(c.P);
        c.setFlag('I', true);
        c.instrLength = 3;
        const uint8_t high = c.busRead(static_cast<uint16_t>(vector + 1));
        const uint8_t low = c.busRead(vector);
        c.PC = static_cast<uint16_t>(high << 8 | low);
    }
    c.nmiPrevious = nmi;
}

}  // namespace reference
}  // namespace NES
