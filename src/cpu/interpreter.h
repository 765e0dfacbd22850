// The instruction interpreter, compiled once per timing policy: every
// memory access that is not a plain read of RAM or program memory through
// the page table, or a plain write to internal RAM, goes through the
// policy, as do the interrupt vector fetches, the indirect JMP's pointer
// peek, the NMI line sample and the bookkeeping before and after each
// instruction. A policy (see console/timing.h for what it provides) is
// instantiated in the one source file of the console that includes this
// header; nothing else includes it.
#pragma once
#include <cstdint>

#include "cpu/cpu.h"
#include "cpu/decode.h"
#include "cpu/opcode_cases.h"
#include "platform/compiler.h"

namespace NES {
namespace interpreter {

#define QUARNEL_INLINE QUARNEL_FORCE_INLINE

QUARNEL_INLINE void setZN(CPU& c, uint8_t r) {
    c.P = static_cast<uint8_t>((c.P & 0x7D) | (r == 0 ? 0x02 : 0) | (r & 0x80));
}

QUARNEL_INLINE void setFlagBit(CPU& c, uint8_t mask, bool value) {
    c.P = value ? static_cast<uint8_t>(c.P | mask) : static_cast<uint8_t>(c.P & ~mask);
}

// A read: from the page table when the page has no side effects, else
// through the policy.
template <class Timing>
QUARNEL_INLINE uint8_t read(CPU& c, uint16_t address) {
    const int32_t base = c.readPages[address >> 11];
    if (base >= 0) return c.memory[base + (address & 0x07FF)];
    return Timing::read(c, address);
}

// A write: internal RAM directly when the trace is off (it prints every
// write; no board acts on a write to internal RAM), else through the policy.
template <class Timing, bool Trace>
QUARNEL_INLINE void write(CPU& c, uint16_t address, uint8_t value) {
    if (!Trace && address < 0x2000) {
        ++c.effects;
        c.memory[address & 0x07FF] = value;
    } else {
        Timing::write(c, address, value);
    }
}

// JMP ($xxxx): rare, kept out of line. The pointer is peeked, without bus
// effects (the policy says what it sees); the target is read through the bus.
template <class Timing>
QUARNEL_NOINLINE Cell indirectTarget(CPU& c, uint16_t next) {
    const uint16_t pointer = Timing::peekPointer(c, next);
    // The 6502 does not carry into the pointer's high byte.
    const uint8_t high = Timing::read(c, static_cast<uint16_t>((pointer & 0xFF00) | ((pointer + 1) & 0xFF)));
    const uint8_t low = Timing::read(c, pointer);
    return static_cast<uint16_t>(high << 8 | low);
}

template <class Timing>
QUARNEL_NOINLINE void breakInstruction(CPU& c) {
    const uint16_t ret = static_cast<uint16_t>(c.PC + 2);
    c.push(static_cast<uint8_t>(ret >> 8));
    c.push(static_cast<uint8_t>(ret));
    c.P |= 0x30;
    c.push(c.P);
    c.P |= 0x04;
    c.instrLength = 3;
    const uint8_t high = Timing::read(c, static_cast<uint16_t>(c.irqVectorAddr + 1));
    const uint8_t low = Timing::read(c, c.irqVectorAddr);
    c.PC = static_cast<uint16_t>((high << 8 | low) - 3);
}

// The operand of an operation: the accumulator, or a memory cell through the
// bus. Every mode but the accumulator's names a cell (implied ones the byte
// after the opcode).
template <class Timing, Mode M>
QUARNEL_INLINE uint8_t load(CPU& c, Cell cell) {
    if constexpr (M == Mode::Acc) return c.A;
    else return read<Timing>(c, static_cast<uint16_t>(cell));
}

template <class Timing, Mode M, bool Trace>
QUARNEL_INLINE void store(CPU& c, Cell cell, uint8_t value) {
    if constexpr (M == Mode::Acc) c.A = value;
    else write<Timing, Trace>(c, static_cast<uint16_t>(cell), value);
}

template <uint8_t Mask, bool Set>
QUARNEL_INLINE void branch(CPU& c, Cell cell) {
    c.cycles += 2;
    if (((c.P & Mask) != 0) != Set) return;
    c.cycles += 1;
    const uint16_t destination = static_cast<uint16_t>(cell + 2);
    // The page compared is the branch opcode's own.
    if ((destination & 0xFF00) != (c.PC & 0xFF00)) c.cycles += 1;
    c.PC = static_cast<uint16_t>(cell);
}

template <class Timing, Mode M>
QUARNEL_INLINE void compare(CPU& c, uint8_t r, Cell cell) {
    const uint8_t m = load<Timing, M>(c, cell);
    c.P = static_cast<uint8_t>((c.P & 0x7C) | (r >= m ? 0x01 : 0) | (r == m ? 0x02 : 0) |
                               (static_cast<uint8_t>(r - m) & 0x80));
}

// One line per operation, kept as a table.
// clang-format off
template <class Timing, Op O, Mode M, bool Trace>
QUARNEL_INLINE void operate(CPU& c, Cell cell) {
    if constexpr (O == Op::None) {
    } else if constexpr (O == Op::LDA) { setZN(c, c.A = load<Timing, M>(c, cell));
    } else if constexpr (O == Op::LDX) { setZN(c, c.X = load<Timing, M>(c, cell));
    } else if constexpr (O == Op::LDY) { setZN(c, c.Y = load<Timing, M>(c, cell));
    } else if constexpr (O == Op::STA) { store<Timing, M, Trace>(c, cell, c.A);
    } else if constexpr (O == Op::STX) { store<Timing, M, Trace>(c, cell, c.X);
    } else if constexpr (O == Op::STY) { store<Timing, M, Trace>(c, cell, c.Y);
    } else if constexpr (O == Op::AND) { setZN(c, c.A &= load<Timing, M>(c, cell));
    } else if constexpr (O == Op::ORA) { setZN(c, c.A |= load<Timing, M>(c, cell));
    } else if constexpr (O == Op::EOR) { setZN(c, c.A ^= load<Timing, M>(c, cell));
    } else if constexpr (O == Op::ADC) {
        const uint8_t m = load<Timing, M>(c, cell);
        const unsigned s = c.A + m + (c.P & 0x01);
        setFlagBit(c, 0x01, s > 255);
        setFlagBit(c, 0x40, (~(c.A ^ m) & (c.A ^ s) & 0x80) != 0);
        setZN(c, c.A = static_cast<uint8_t>(s));
    } else if constexpr (O == Op::SBC) {
        const uint8_t m = load<Timing, M>(c, cell);
        const int d = c.A - m - ((c.P & 0x01) ? 0 : 1);
        setFlagBit(c, 0x01, d >= 0);
        setFlagBit(c, 0x40, ((c.A ^ m) & (c.A ^ d) & 0x80) != 0);
        setZN(c, c.A = static_cast<uint8_t>(d));
    } else if constexpr (O == Op::CMP) { compare<Timing, M>(c, c.A, cell);
    } else if constexpr (O == Op::CPX) { compare<Timing, M>(c, c.X, cell);
    } else if constexpr (O == Op::CPY) { compare<Timing, M>(c, c.Y, cell);
    } else if constexpr (O == Op::BIT) {
        const uint8_t m = load<Timing, M>(c, cell);
        c.P = static_cast<uint8_t>((c.P & 0x3D) | ((c.A & m) == 0 ? 0x02 : 0) | (m & 0xC0));
    } else if constexpr (O == Op::ASL || O == Op::LSR || O == Op::ROL || O == Op::ROR) {
        const uint8_t m = load<Timing, M>(c, cell);
        uint8_t r;
        bool carry;
        if constexpr (O == Op::ASL) { r = static_cast<uint8_t>(m << 1); carry = m & 0x80; }
        if constexpr (O == Op::LSR) { r = m >> 1; carry = m & 0x01; }
        if constexpr (O == Op::ROL) { r = static_cast<uint8_t>(m << 1 | (c.P & 0x01)); carry = m & 0x80; }
        if constexpr (O == Op::ROR) { r = static_cast<uint8_t>((c.P & 0x01) << 7 | m >> 1); carry = m & 0x01; }
        setFlagBit(c, 0x01, carry);
        store<Timing, M, Trace>(c, cell, r);
        setZN(c, r);
    } else if constexpr (O == Op::INC || O == Op::DEC) {
        const uint8_t r = static_cast<uint8_t>(load<Timing, M>(c, cell) + (O == Op::INC ? 1 : -1));
        store<Timing, M, Trace>(c, cell, r);
        setZN(c, r);
    } else if constexpr (O == Op::INX) { setZN(c, ++c.X);
    } else if constexpr (O == Op::INY) { setZN(c, ++c.Y);
    } else if constexpr (O == Op::DEX) { setZN(c, --c.X);
    } else if constexpr (O == Op::DEY) { setZN(c, --c.Y);
    } else if constexpr (O == Op::TAX) { setZN(c, c.X = c.A);
    } else if constexpr (O == Op::TAY) { setZN(c, c.Y = c.A);
    } else if constexpr (O == Op::TXA) { setZN(c, c.A = c.X);
    } else if constexpr (O == Op::TYA) { setZN(c, c.A = c.Y);
    } else if constexpr (O == Op::TSX) { setZN(c, c.X = c.SP);
    } else if constexpr (O == Op::TXS) { c.SP = c.X;
    } else if constexpr (O == Op::PHA) { c.push(c.A);
    } else if constexpr (O == Op::PHP) { c.push(c.P | 0x30);
    } else if constexpr (O == Op::PLA) { setZN(c, c.A = c.pull());
    } else if constexpr (O == Op::PLP) { c.P = c.pull();
    } else if constexpr (O == Op::CLC) { c.P &= ~0x01;
    } else if constexpr (O == Op::CLD) { c.P &= ~0x08;
    } else if constexpr (O == Op::CLI) { c.P &= ~0x04;
    } else if constexpr (O == Op::CLV) { c.P &= ~0x40;
    } else if constexpr (O == Op::SEC) { c.P |= 0x01;
    } else if constexpr (O == Op::SED) { c.P |= 0x08;
    } else if constexpr (O == Op::SEI) { c.P |= 0x04;
    } else if constexpr (O == Op::NOP) {
    // Control transfers store target - instrLength: the step then adds it back.
    } else if constexpr (O == Op::JMP) { c.PC = static_cast<uint16_t>(cell - c.instrLength);
    } else if constexpr (O == Op::JSR) {
        const uint16_t ret = static_cast<uint16_t>(c.PC + c.instrLength - 1);
        c.push(static_cast<uint8_t>(ret >> 8));
        c.push(static_cast<uint8_t>(ret));
        c.PC = static_cast<uint16_t>(cell - c.instrLength);
    } else if constexpr (O == Op::RTS) {
        const uint8_t low = c.pull();
        const uint8_t high = c.pull();
        c.PC = static_cast<uint16_t>(high << 8 | low);
    } else if constexpr (O == Op::RTI) {
        c.P = c.pull();
        const uint8_t low = c.pull();
        const uint8_t high = c.pull();
        c.PC = static_cast<uint16_t>((high << 8 | low) - 1);
    } else if constexpr (O == Op::BRK) { breakInstruction<Timing>(c);
    } else if constexpr (O == Op::BPL) { branch<0x80, false>(c, cell);
    } else if constexpr (O == Op::BMI) { branch<0x80, true>(c, cell);
    } else if constexpr (O == Op::BVC) { branch<0x40, false>(c, cell);
    } else if constexpr (O == Op::BVS) { branch<0x40, true>(c, cell);
    } else if constexpr (O == Op::BCC) { branch<0x01, false>(c, cell);
    } else if constexpr (O == Op::BCS) { branch<0x01, true>(c, cell);
    } else if constexpr (O == Op::BNE) { branch<0x02, false>(c, cell);
    } else if constexpr (O == Op::BEQ) { branch<0x02, true>(c, cell);
    } else {
        static_assert(O == Op::None, "an operation without code");
    }
}
// clang-format on

// Operations that set PC themselves (to their target minus instrLength).
constexpr bool changesPc(Op o) {
    return o == Op::JMP || o == Op::JSR || o == Op::RTS || o == Op::RTI || o == Op::BRK || o == Op::BPL ||
        o == Op::BMI || o == Op::BVC || o == Op::BVS || o == Op::BCC || o == Op::BCS || o == Op::BNE || o == Op::BEQ;
}

// One opcode, its addressing and operation inlined: the operand bytes read in
// the bus order of the hardware's addressing (an absolute operand high byte
// first, an indexed one low byte first), the cycles charged, NMI sampled
// between addressing and operation. Returns the NMI line as sampled.
template <class Timing, int Code, bool Trace>
QUARNEL_INLINE bool execute(CPU& c, uint16_t pc, const uint8_t* code, bool& loopBack) {
    constexpr Decoded d = decode(Code);
    constexpr Mode M = d.mode;
    const uint16_t next = static_cast<uint16_t>(pc + 1);
    // Operand byte i of the instruction: from `code` when the instruction
    // lies whole in memory read without side effects, else through the bus.
    auto operand = [&](int i) -> uint8_t { return code ? code[i] : read<Timing>(c, static_cast<uint16_t>(pc + i)); };
    Cell cell = next;
    bool crossed = false;
    if constexpr (M == Mode::None || M == Mode::Impl) {
        c.instrLength = 1;
    } else if constexpr (M == Mode::Acc) {
        c.instrLength = 1;
        cell = kAccumulator;
    } else if constexpr (M == Mode::Imm) {
        c.instrLength = 2;
    } else if constexpr (M == Mode::Zpg) {
        c.instrLength = 2;
        cell = operand(1);
    } else if constexpr (M == Mode::ZpgX) {
        c.instrLength = 2;
        cell = static_cast<uint8_t>(operand(1) + c.X);
    } else if constexpr (M == Mode::ZpgY) {
        c.instrLength = 2;
        cell = static_cast<uint8_t>(operand(1) + c.Y);
    } else if constexpr (M == Mode::Abs) {
        c.instrLength = 3;
        const uint8_t high = operand(2);
        const uint8_t low = operand(1);
        cell = static_cast<uint16_t>(high << 8 | low);
    } else if constexpr (M == Mode::AbsX || M == Mode::AbsY) {
        c.instrLength = 3;
        const uint8_t index = M == Mode::AbsX ? c.X : c.Y;
        const uint8_t low = operand(1);
        const uint8_t high = operand(2);
        crossed = low + index > 255;
        cell = static_cast<uint16_t>((high << 8 | low) + index);
    } else if constexpr (M == Mode::Ind) {
        c.instrLength = 3;
        cell = indirectTarget<Timing>(c, next);
    } else if constexpr (M == Mode::XInd) {
        c.instrLength = 2;
        const unsigned t = operand(1) + c.X;
        const uint8_t high = read<Timing>(c, static_cast<uint8_t>(t + 1));
        const uint8_t low = read<Timing>(c, static_cast<uint8_t>(t));
        cell = static_cast<uint16_t>(high << 8 | low);
    } else if constexpr (M == Mode::IndY) {
        c.instrLength = 2;
        const uint8_t zp = operand(1);
        const uint8_t high = read<Timing>(c, static_cast<uint8_t>(zp + 1));
        const uint8_t low = read<Timing>(c, zp);
        crossed = low + c.Y > 255;
        cell = static_cast<uint16_t>((high << 8 | low) + c.Y);
    } else if constexpr (M == Mode::Rel) {
        c.instrLength = 2;
        const int8_t offset = static_cast<int8_t>(operand(1));
        cell = static_cast<uint16_t>(pc + offset);  // destination minus 2
    }

    (void)crossed;
    constexpr int base = kBaseCycleDigits[Code] - '0';
    constexpr int crossing = kPageCrossCycleDigits[Code] - '0';
    if constexpr (base == crossing) c.cycles += base;
    else c.cycles += crossed ? crossing : base;

    const bool nmi = c.nmiSample && (c.memory[0x2000] & 0x80);
    c.nmiSample = Timing::nmiLine(c);

    if constexpr (Trace) c.printTrace(pc, cell);

    operate<Timing, d.op, M, Trace>(c, cell);
    if constexpr (changesPc(d.op)) {
        c.PC = static_cast<uint16_t>(c.PC + c.instrLength);
        // A JMP or a taken branch back to at most 32 bytes before itself:
        // the end of a pass of a loop (see watchLoop).
        if constexpr (Code == 0x4C || M == Mode::Rel) loopBack = static_cast<uint16_t>(pc - c.PC) <= 32;
    } else {
        constexpr int length = M == Mode::None || M == Mode::Impl || M == Mode::Acc  ? 1
            : M == Mode::Abs || M == Mode::AbsX || M == Mode::AbsY || M == Mode::Ind ? 3
                                                                                     : 2;
        c.PC = static_cast<uint16_t>(pc + length);
    }
    return nmi;
}

// An interrupt through `vector` (none when the vector address is 0).
template <class Timing>
QUARNEL_NOINLINE void interrupt(CPU& c, uint16_t vector) {
    if (!vector) return;
    c.push(static_cast<uint8_t>(c.PC >> 8));
    c.push(static_cast<uint8_t>(c.PC));
    c.push(c.P);
    c.P |= 0x04;
    c.instrLength = 3;
    const uint8_t high = Timing::read(c, static_cast<uint16_t>(vector + 1));
    const uint8_t low = Timing::read(c, vector);
    c.PC = static_cast<uint16_t>(high << 8 | low);
}

// One instruction; true when it was a JMP or a taken branch back to at most
// 32 bytes before itself, and no interrupt was taken.
template <class Timing, bool Trace>
QUARNEL_INLINE bool instruction(CPU& c) {
    Timing::startInstruction(c);
    const uint16_t pc = c.PC;
    // The opcode and its operand bytes read at once when all three lie in
    // one page read without side effects.
    const int32_t base = c.readPages[pc >> 11];
    const uint8_t* code = base >= 0 && (pc & 0x07FF) <= 0x07FD ? c.memory + base + (pc & 0x07FF) : nullptr;
    bool nmi = false, loopBack = false;
    switch (code ? code[0] : read<Timing>(c, pc)) {
#define QUARNEL_OP1(n) \
    case (n): nmi = execute<Timing, (n), Trace>(c, pc, code, loopBack); break;
        QUARNEL_OPCODE_CASES
#undef QUARNEL_OP1
    }

    if (nmi && !c.nmiPrevious) {
        interrupt<Timing>(c, c.nmiVectorAddr);
        loopBack = false;
    } else if (c.irqPending && !(c.P & 0x04)) {
        c.irqPending = 0;
        interrupt<Timing>(c, c.irqVectorAddr);
        loopBack = false;
    }
    c.nmiPrevious = nmi;
    return loopBack;
}

// Called at the end of a loop's pass (a JMP or branch back). A pass that
// ends in the very state it began in, with no write, no stack push, no read
// with side effects and no interrupt on the way (`effects` unchanged), read
// only memory that stayed as it was: the next pass is this one again, and so
// is every one after it, while the lines the CPU samples stay steady. They do
// while the PPU lags: no PPU, APU or mapper access happens in such a pass,
// nothing the PPU or a mapper does before `until` could be seen, no unit can
// raise IRQ before then (the policy says so after the instruction), and NMI is sampled as last time with no
// edge and no IRQ would be taken. That is the wait for NMI many programs end
// a frame's work in (`JMP *`, `LDA flag / BEQ back`); the passes that end
// before `until` are skipped, the rest run as usual.
template <class Timing>
QUARNEL_INLINE void watchLoop(CPU& c, LoopWatch& loop, int64_t until) {
    if (loop.armed) {
        loop.armed = false;
        const uint64_t state = c.loopState();
        if (state != loop.state || c.effects != loop.effects) {
            loop.pause = 16;  // a delay loop, or a wait not settled yet
            return;
        }
        const bool nextNmi = c.nmiSample && (c.memory[0x2000] & 0x80);
        const bool steady = c.nmiSample == Timing::nmiLine(c) && nextNmi == static_cast<bool>(c.nmiPrevious) &&
            !(c.irqPending && !(c.P & 0x04));
        const int64_t pass = c.cycles - loop.cycles;
        if (steady && pass > 0) c.cycles += pass * ((until - c.cycles - 1) / pass);
        return;
    }
    if (loop.pause > 0) {
        --loop.pause;
        return;
    }
    loop.armed = true;
    loop.state = c.loopState();
    loop.effects = c.effects;
    loop.cycles = c.cycles;
}

// One instruction (CPU::step).
template <class Timing>
void step(CPU& c) {
    if (c.traceEnabled) instruction<Timing, true>(c);
    else instruction<Timing, false>(c);
}

// Instructions until `until` (CPU::runUntil).
template <class Timing>
void runUntil(CPU& c, int64_t until) {
    // Through the CPU, so a board register write can end the run early
    // (CPU::runEnd).
    c.runEnd = until;
    if (c.traceEnabled) {
        do {
            instruction<Timing, true>(c);
            Timing::endInstruction(c);
        } while (c.cycles < c.runEnd);
        return;
    }
    LoopWatch loop;
    do {
        const bool loopBack = instruction<Timing, false>(c);
        // A pass of a wait loop is skipped only while no unit could raise
        // IRQ before the run's end.
        if (Timing::endInstruction(c) && loopBack && c.cycles < c.runEnd) watchLoop<Timing>(c, loop, c.runEnd);
    } while (c.cycles < c.runEnd);
}

}  // namespace interpreter
}  // namespace NES

#undef QUARNEL_INLINE
