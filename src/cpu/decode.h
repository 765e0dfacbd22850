// The opcode decode, worked out at compile time from the opcode's bit groups
// (aaa bbb cc): the addressing mode and the operation of each of the 256
// opcodes, and the cycles each one costs. The interpreter's switch and the
// name tables the trace prints both come from here.
#pragma once
#include <cstdint>

namespace NES {

enum class Mode : uint8_t {
    None,  // no addressing at all: the cell after the opcode, length 1, no name
    Impl,
    Acc,
    Imm,
    Zpg,
    ZpgX,
    ZpgY,
    Abs,
    AbsX,
    AbsY,
    Ind,
    XInd,
    IndY,
    Rel,
};

enum class Op : uint8_t {
    None,
    ORA,
    AND,
    EOR,
    ADC,
    STA,
    LDA,
    CMP,
    SBC,
    ASL,
    ROL,
    LSR,
    ROR,
    STX,
    LDX,
    DEC,
    INC,
    TXA,
    TAX,
    DEX,
    NOP,
    TXS,
    TSX,
    BIT,
    JMP,
    STY,
    LDY,
    CPY,
    CPX,
    PHP,
    PLP,
    PHA,
    PLA,
    DEY,
    TAY,
    INY,
    INX,
    CLC,
    SEC,
    CLI,
    SEI,
    TYA,
    CLV,
    CLD,
    SED,
    BPL,
    BMI,
    BVC,
    BVS,
    BCC,
    BCS,
    BNE,
    BEQ,
    BRK,
    JSR,
    RTI,
    RTS,
};

struct Decoded {
    Mode mode;
    Op op;
};

constexpr Decoded decode(int opcode) {
    const int aaa = opcode >> 5, bbb = (opcode >> 2) & 7, cc = opcode & 3;
    // Group 1 (cc = 01): the ALU instructions.
    constexpr Mode aluModes[8] = {Mode::XInd, Mode::Zpg,  Mode::Imm,  Mode::Abs,
                                  Mode::IndY, Mode::ZpgX, Mode::AbsY, Mode::AbsX};
    constexpr Op aluOps[8] = {Op::ORA, Op::AND, Op::EOR, Op::ADC, Op::STA, Op::LDA, Op::CMP, Op::SBC};
    // Group 2 (cc = 10): shifts, X loads and stores, memory increments.
    constexpr Op rmwOps[8] = {Op::ASL, Op::ROL, Op::LSR, Op::ROR, Op::STX, Op::LDX, Op::DEC, Op::INC};
    constexpr Op group2OneByte[8] = {Op::None, Op::None, Op::None, Op::None, Op::TXA, Op::TAX, Op::DEX, Op::NOP};
    // Group 0 (cc = 00): control flow, Y and compare instructions.
    constexpr Op group0Ops[8] = {Op::None, Op::BIT, Op::JMP, Op::JMP, Op::STY, Op::LDY, Op::CPY, Op::CPX};
    constexpr Op stackOps[8] = {Op::PHP, Op::PLP, Op::PHA, Op::PLA, Op::DEY, Op::TAY, Op::INY, Op::INX};
    constexpr Op flagOps[8] = {Op::CLC, Op::SEC, Op::CLI, Op::SEI, Op::TYA, Op::CLV, Op::CLD, Op::SED};
    constexpr Op branches[8] = {Op::BPL, Op::BMI, Op::BVC, Op::BVS, Op::BCC, Op::BCS, Op::BNE, Op::BEQ};
    constexpr Op group0Row0[8] = {Op::BRK, Op::JSR, Op::RTI, Op::RTS, Op::None, Op::LDY, Op::CPY, Op::CPX};
    constexpr Mode group0Row0Modes[8] = {Mode::Impl, Mode::Abs, Mode::Impl, Mode::Impl,
                                         Mode::None, Mode::Imm, Mode::Imm,  Mode::Imm};
    // The odd columns of groups 0 and 3.
    constexpr Mode oddColumns[8] = {Mode::None, Mode::Zpg,  Mode::None, Mode::Abs,
                                    Mode::None, Mode::ZpgX, Mode::None, Mode::AbsX};
    if (cc == 1) return {aluModes[bbb], aluOps[aaa]};
    if (cc == 2) {
        const Op op = rmwOps[aaa];
        const bool xRegister = aaa == 4 || aaa == 5;  // STX, LDX index with Y
        switch (bbb) {
            case 0: return {Mode::Imm, op};
            case 1: return {Mode::Zpg, op};
            case 2: return aaa < 4 ? Decoded{Mode::Acc, op} : Decoded{Mode::Impl, group2OneByte[aaa]};
            case 3: return {Mode::Abs, op};
            case 4: return {Mode::None, op};  // acts on the byte after the opcode
            case 5: return {xRegister ? Mode::ZpgY : Mode::ZpgX, op};
            case 6: return {Mode::Impl, aaa == 4 ? Op::TXS : aaa == 5 ? Op::TSX : op};
            default: return {aaa == 5 ? Mode::AbsY : Mode::AbsX, op};
        }
    }
    if (cc == 0) {
        switch (bbb) {
            case 0: return {group0Row0Modes[aaa], group0Row0[aaa]};
            case 2: return {Mode::Impl, stackOps[aaa]};
            case 4: return {Mode::Rel, branches[aaa]};
            case 6: return {Mode::Impl, flagOps[aaa]};
            default: {
                const Mode mode = (bbb == 3 && aaa == 3) ? Mode::Ind : oddColumns[bbb];
                // Only these combinations exist; the others keep the
                // addressing alone.
                const bool valid = (aaa == 1 && (bbb == 1 || bbb == 3)) || (aaa == 2 && bbb == 3) ||
                    (aaa == 3 && bbb == 3) || (aaa == 4 && bbb != 7) || aaa == 5 ||
                    ((aaa == 6 || aaa == 7) && (bbb == 1 || bbb == 3));
                return {mode, valid ? group0Ops[aaa] : Op::None};
            }
        }
    }
    return {oddColumns[bbb], Op::None};
}

// Digit per opcode, in opcode order. The branches hold 0 (they charge their
// own cycles), as do the opcodes that halt a real 6502.
constexpr char kBaseCycleDigits[] =
    "7608335532224466050844662427447766083355422244660508446624274477"
    "6608335532223466050844662427447766083355422254660508446624274477"
    "2626333322224444060644442525555526263333222244440505444424244444"
    "2628335522224466050844662427447726283355222244660508446624274477";
constexpr char kPageCrossCycleDigits[] =
    "7608335532224466060844662527557766083355422244660608446625275577"
    "6608335532223466060844662527557766083355422254660608446625275577"
    "2626333322224444060644442525555526263333222244440606444425255555"
    "2628335522224466060844662527557726283355222244660608446625275577";

}  // namespace NES
