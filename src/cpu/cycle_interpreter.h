// The hardware model's 6502 (the 2A03's core: no decimal mode), one bus
// cycle at a time: every cycle of every instruction is one read or one
// write, each advancing `cycles` by exactly one, in the order the chip makes
// them (operand fetches, the dummy reads of indexed addressing, implied
// operands and the stack, the read-modify-write's double write, branch
// fix-ups), with the unofficial opcodes as the chip runs them and the
// interrupt lines polled where the chip polls them: at the end of each
// instruction's next-to-last cycle.
//
// Like cpu/interpreter.h it is a template over a timing policy, compiled in
// policy's own source file (console/hardware_frame.cpp for HardwareTiming,
// src/reference/cpu_cycle.cpp for the literal oracle; the test module calls
// the DMC stall directly). The policy provides:
//   read(c, a), write(c, a, v)  a bus access the page table does not serve
//                               (registers, the cartridge's watched space),
//                               at cycle `c.cycles`;
//   beforeAccess(c)             before every bus cycle (the literal policy
//                               runs the units there; the fast one nothing);
//   dmaDue(c)                   whether a read must first look for a DMA;
//   syncForDma(c)               the APU brought up before asking it;
//   dmcWanted(c), dmcAddress(c), dmcDone(c, byte)
//                               the DMC's fetch requests and their bytes;
//   kGetParity                  the parity of the cycles a DMA reads on;
//   beforePoll(c)               before the interrupt lines are polled;
//   kSkipsWaits                 whether the passes of a wait loop (`JMP *`,
//                               a loop that repeats itself exactly) that
//                               meet no event are skipped (up to c.runEnd).
// Reads of RAM and program memory go through the page table, counting the
// cycle and nothing else.
#pragma once
#include <algorithm>
#include <cstdint>

#include "cpu/cpu.h"
#include "cpu/opcode_cases.h"
#include "platform/compiler.h"

namespace NES {
namespace cycle {

#define QUARNEL_INLINE QUARNEL_FORCE_INLINE

// ---- The opcode map ----

enum class Mode : uint8_t { Imp, Acc, Imm, Zp, ZpX, ZpY, Abs, AbsX, AbsY, IndX, IndY, Special };
// What the instruction does with its operand: reads it, writes it, reads and
// writes it back (RMW), or acts on registers alone (Imp, Acc).
enum class Kind : uint8_t { Read, Write, Rmw, Reg, Special };
// clang-format off
enum class Op : uint8_t {
    NOP, LDA, LDX, LDY, LAX, STA, STX, STY, SAX, ORA, AND, EOR, ADC, SBC, CMP, CPX, CPY, BIT,
    ASL, LSR, ROL, ROR, INC, DEC, SLO, RLA, SRE, RRA, DCP, ISC,
    ANC, ALR, ARR, XAA, LXA, SBX, LAS, SHA, SHX, SHY, TAS,
    TAX, TAY, TXA, TYA, TSX, TXS, INX, INY, DEX, DEY, CLC, SEC, CLI, SEI, CLV, CLD, SED,
    BRK, JSR, RTI, RTS, JMP, JMPI, PHA, PHP, PLA, PLP, BRANCH, JAM,
};
// clang-format on

struct Decoded {
    Mode mode;
    Kind kind;
    Op op;
};

constexpr Decoded special(Op op) { return {Mode::Special, Kind::Special, op}; }

constexpr Decoded hardwareDecode(int o) {
    const int aaa = o >> 5, bbb = (o >> 2) & 7, cc = o & 3;
    switch (o) {
        case 0x00: return special(Op::BRK);
        case 0x20: return special(Op::JSR);
        case 0x40: return special(Op::RTI);
        case 0x60: return special(Op::RTS);
        case 0x4C: return special(Op::JMP);
        case 0x6C: return special(Op::JMPI);
        case 0x08: return special(Op::PHP);
        case 0x28: return special(Op::PLP);
        case 0x48: return special(Op::PHA);
        case 0x68: return special(Op::PLA);
        case 0x0B:
        case 0x2B: return {Mode::Imm, Kind::Read, Op::ANC};
        case 0x4B: return {Mode::Imm, Kind::Read, Op::ALR};
        case 0x6B: return {Mode::Imm, Kind::Read, Op::ARR};
        case 0x8B: return {Mode::Imm, Kind::Read, Op::XAA};
        case 0xAB: return {Mode::Imm, Kind::Read, Op::LXA};
        case 0xCB: return {Mode::Imm, Kind::Read, Op::SBX};
        case 0xEB: return {Mode::Imm, Kind::Read, Op::SBC};
        case 0x89: return {Mode::Imm, Kind::Read, Op::NOP};
        case 0x9B: return {Mode::AbsY, Kind::Write, Op::TAS};
        case 0xBB: return {Mode::AbsY, Kind::Read, Op::LAS};
        case 0x9F: return {Mode::AbsY, Kind::Write, Op::SHA};
        case 0x93: return {Mode::IndY, Kind::Write, Op::SHA};
        case 0x9E: return {Mode::AbsY, Kind::Write, Op::SHX};
        case 0x9C: return {Mode::AbsX, Kind::Write, Op::SHY};
        case 0x9A: return {Mode::Imp, Kind::Reg, Op::TXS};
        case 0xBA: return {Mode::Imp, Kind::Reg, Op::TSX};
        default: break;
    }
    if (cc == 0 && bbb == 4) return special(Op::BRANCH);
    if (cc == 2 && (bbb == 4 || (bbb == 0 && aaa < 4))) return special(Op::JAM);
    if (cc == 0 && bbb == 2) {
        constexpr Op ops[8] = {Op::NOP, Op::NOP, Op::NOP, Op::NOP, Op::DEY, Op::TAY, Op::INY, Op::INX};
        return {Mode::Imp, Kind::Reg, ops[aaa]};
    }
    if (cc == 0 && bbb == 6) {
        constexpr Op ops[8] = {Op::CLC, Op::SEC, Op::CLI, Op::SEI, Op::TYA, Op::CLV, Op::CLD, Op::SED};
        return {Mode::Imp, Kind::Reg, ops[aaa]};
    }
    if (cc == 2 && bbb == 2) {
        constexpr Op ops[8] = {Op::ASL, Op::ROL, Op::LSR, Op::ROR, Op::TXA, Op::TAX, Op::DEX, Op::NOP};
        return {aaa < 4 ? Mode::Acc : Mode::Imp, Kind::Reg, ops[aaa]};
    }
    if (cc == 2 && bbb == 6) return {Mode::Imp, Kind::Reg, Op::NOP};
    constexpr Mode aluModes[8] = {Mode::IndX, Mode::Zp,  Mode::Imm,  Mode::Abs,
                                  Mode::IndY, Mode::ZpX, Mode::AbsY, Mode::AbsX};
    if (cc == 1) {
        constexpr Op ops[8] = {Op::ORA, Op::AND, Op::EOR, Op::ADC, Op::STA, Op::LDA, Op::CMP, Op::SBC};
        return {aluModes[bbb], aaa == 4 ? Kind::Write : Kind::Read, ops[aaa]};
    }
    if (cc == 3) {
        constexpr Op ops[8] = {Op::SLO, Op::RLA, Op::SRE, Op::RRA, Op::SAX, Op::LAX, Op::DCP, Op::ISC};
        Mode mode = aluModes[bbb];
        if (aaa == 4 || aaa == 5) {
            if (bbb == 5) mode = Mode::ZpY;
            if (bbb == 7) mode = Mode::AbsY;
        }
        return {mode, aaa == 4 ? Kind::Write : aaa == 5 ? Kind::Read : Kind::Rmw, ops[aaa]};
    }
    // The rest of columns 0 and 2: immediate, zero page, absolute, and their
    // indexed forms.
    constexpr Mode modes[8] = {Mode::Imm, Mode::Zp, Mode::Imp, Mode::Abs, Mode::Imp, Mode::ZpX, Mode::Imp, Mode::AbsX};
    Mode mode = modes[bbb];
    if (cc == 2) {
        constexpr Op ops[8] = {Op::ASL, Op::ROL, Op::LSR, Op::ROR, Op::STX, Op::LDX, Op::DEC, Op::INC};
        if (aaa == 4 || aaa == 5) {
            if (bbb == 5) mode = Mode::ZpY;
            if (bbb == 7) mode = Mode::AbsY;
        }
        if (bbb == 0 && aaa != 5) return {Mode::Imm, Kind::Read, Op::NOP};
        return {mode, aaa == 4 ? Kind::Write : aaa == 5 ? Kind::Read : Kind::Rmw, ops[aaa]};
    }
    // cc == 0
    constexpr Op ops[8] = {Op::NOP, Op::BIT, Op::NOP, Op::NOP, Op::STY, Op::LDY, Op::CPY, Op::CPX};
    Op op = ops[aaa];
    if (op == Op::BIT && bbb != 1 && bbb != 3) op = Op::NOP;
    if ((op == Op::CPY || op == Op::CPX) && bbb != 0 && bbb != 1 && bbb != 3) op = Op::NOP;
    if (op == Op::STY && bbb == 0) op = Op::NOP;
    return {mode, op == Op::STY ? Kind::Write : Kind::Read, op};
}

// ---- Bus cycles ----

template <class T>
QUARNEL_NOINLINE void dma(CPU& c, uint16_t address);

// A read cycle without the DMA check (the DMA's own cycles).
template <class T>
QUARNEL_INLINE uint8_t rawRead(CPU& c, uint16_t address) {
    T::beforeAccess(c);
    const int32_t base = c.readPages[address >> 11];
    uint8_t value;
    if (base >= 0) {
        value = c.memory[base + (address & 0x07FF)];
    } else {
        ++c.effects;  // registers, and whatever a board watches, may change as they are read
        value = T::read(c, address);
    }
    c.openBus = value;
    ++c.cycles;
    return value;
}

// A read cycle: a DMA waiting for the bus halts the CPU here first.
template <class T>
QUARNEL_INLINE uint8_t read(CPU& c, uint16_t address) {
    if (T::dmaDue(c)) dma<T>(c, address);
    return rawRead<T>(c, address);
}

template <class T>
QUARNEL_INLINE void write(CPU& c, uint16_t address, uint8_t value) {
    T::beforeAccess(c);
    ++c.effects;
    c.openBus = value;
    if (address < 0x2000) c.memory[address & 0x07FF] = value;
    else T::write(c, address, value);
    ++c.cycles;
}

template <class T>
QUARNEL_INLINE void push(CPU& c, uint8_t value) {
    write<T>(c, static_cast<uint16_t>(0x100 | c.SP), value);
    --c.SP;
}

template <class T>
QUARNEL_INLINE uint8_t pull(CPU& c) {
    ++c.SP;
    return read<T>(c, static_cast<uint16_t>(0x100 | c.SP));
}

// The interrupt lines polled: NMI's latched edge, IRQ's level while I is
// clear. What it finds is taken after the instruction.
template <class T>
QUARNEL_INLINE void poll(CPU& c) {
    T::beforePoll(c);
    c.interruptPolled = c.nmiEdge | ((c.irqPending | c.apuIrq) & ((c.P & 0x04) ? 0 : 1));
}

template <class T>
QUARNEL_INLINE bool getCycle(int64_t cycle) {
    return (cycle & 1) == T::kGetParity;
}

// A DMC sample fetch: the CPU halted on the read of `address`, which it
// repeats on the halt and dummy cycles (and the alignment cycle when the
// fetch would land on a put cycle), then the fetch on a get cycle.
template <class T>
QUARNEL_NOINLINE void dmcDma(CPU& c, uint16_t address) {
    rawRead<T>(c, address);  // halt
    rawRead<T>(c, address);  // dummy
    if (!getCycle<T>(c.cycles)) rawRead<T>(c, address);
    T::syncForDma(c);
    const uint8_t sample = rawRead<T>(c, T::dmcAddress(c));
    T::dmcDone(c, sample);
    c.hardwareRefresh();
}

// Sprite DMA: the halt cycle, an alignment cycle when the copy would start
// on a put cycle, then 256 reads (get) each followed by its $2004 write
// (put): 513 or 514 cycles. A DMC fetch that comes due meanwhile needs no
// halt of its own, but its halt and dummy cycles still pass (over the
// sprite DMA's cycles) before it takes a get cycle, and one more cycle goes
// to realign the copy: 2 cycles in all, 1 when the fetch lands just after
// the last get, 3 when it is asked for on the last put and finishes alone.
template <class T>
QUARNEL_NOINLINE void oamDma(CPU& c, uint16_t address) {
    c.oamDmaPending = 0;
    c.hardwareRefresh();
    const uint16_t page = static_cast<uint16_t>(c.oamDmaPage << 8);
    int64_t dmcFrom = -1;  // the cycle the DMC's request was first seen
    const auto watchDmc = [&c, &dmcFrom] {
        if (dmcFrom < 0 && T::dmaDue(c)) {
            T::syncForDma(c);
            if (T::dmcWanted(c)) dmcFrom = c.cycles;
        }
    };
    const auto fetchDmc = [&c] {
        const uint8_t sample = rawRead<T>(c, T::dmcAddress(c));
        T::dmcDone(c, sample);
        c.hardwareRefresh();
    };
    watchDmc();
    rawRead<T>(c, address);  // halt
    watchDmc();
    if (!getCycle<T>(c.cycles)) rawRead<T>(c, address);
    for (int i = 0; i < 256; ++i) {
        watchDmc();
        if (dmcFrom >= 0 && c.cycles >= dmcFrom + 2) {
            fetchDmc();
            dmcFrom = -1;
            watchDmc();
            rawRead<T>(c, address);  // realign
            watchDmc();
        }
        const uint8_t value = rawRead<T>(c, static_cast<uint16_t>(page | i));
        watchDmc();
        write<T>(c, 0x2004, value);
    }
    if (dmcFrom >= 0) {
        // The DMC keeps the CPU halted through its dummy and alignment cycles.
        while (c.cycles < dmcFrom + 2 || !getCycle<T>(c.cycles)) rawRead<T>(c, address);
        fetchDmc();
    }
}

template <class T>
QUARNEL_NOINLINE void dma(CPU& c, uint16_t address) {
    ++c.effects;
    T::syncForDma(c);
    if (c.oamDmaPending) oamDma<T>(c, address);
    else if (T::dmcWanted(c)) dmcDma<T>(c, address);
    c.hardwareRefresh();
}

// ---- Operations ----

QUARNEL_INLINE void setZN(CPU& c, uint8_t r) {
    c.P = static_cast<uint8_t>((c.P & 0x7D) | (r == 0 ? 0x02 : 0) | (r & 0x80));
}

QUARNEL_INLINE void setCarry(CPU& c, bool carry) { c.P = static_cast<uint8_t>((c.P & 0xFE) | (carry ? 1 : 0)); }

QUARNEL_INLINE void adc(CPU& c, uint8_t m) {
    const unsigned s = c.A + m + (c.P & 0x01);
    const uint8_t overflow = (~(c.A ^ m) & (c.A ^ s) & 0x80) ? 0x40 : 0;
    c.P = static_cast<uint8_t>((c.P & 0xBE) | (s > 255 ? 1 : 0) | overflow);
    c.A = static_cast<uint8_t>(s);
    setZN(c, c.A);
}

QUARNEL_INLINE void sbc(CPU& c, uint8_t m) { adc(c, static_cast<uint8_t>(~m)); }

QUARNEL_INLINE void compare(CPU& c, uint8_t r, uint8_t m) {
    c.P = static_cast<uint8_t>((c.P & 0x7C) | (r >= m ? 0x01 : 0) | (r == m ? 0x02 : 0) |
                               (static_cast<uint8_t>(r - m) & 0x80));
}

// The unstable ANE (XAA) and LXA mix A with a constant that depends on the
// chip and its temperature. ANE takes $EE, the value the NESdev wiki gives
// as the common one; LXA takes $FF (A = X = the operand), as the console
// that instr_test-v5's checksums come from behaves.
constexpr uint8_t kAneMagic = 0xEE;
constexpr uint8_t kLxaMagic = 0xFF;

// An operation on a value read.
template <Op O>
QUARNEL_INLINE void readOp(CPU& c, uint8_t m) {
    // clang-format off
    if constexpr (O == Op::NOP) { (void)m;
    } else if constexpr (O == Op::LDA) { setZN(c, c.A = m);
    } else if constexpr (O == Op::LDX) { setZN(c, c.X = m);
    } else if constexpr (O == Op::LDY) { setZN(c, c.Y = m);
    } else if constexpr (O == Op::LAX) { c.X = m; setZN(c, c.A = m);
    } else if constexpr (O == Op::ORA) { setZN(c, c.A |= m);
    } else if constexpr (O == Op::AND) { setZN(c, c.A &= m);
    } else if constexpr (O == Op::EOR) { setZN(c, c.A ^= m);
    } else if constexpr (O == Op::ADC) { adc(c, m);
    } else if constexpr (O == Op::SBC) { sbc(c, m);
    } else if constexpr (O == Op::CMP) { compare(c, c.A, m);
    } else if constexpr (O == Op::CPX) { compare(c, c.X, m);
    } else if constexpr (O == Op::CPY) { compare(c, c.Y, m);
    } else if constexpr (O == Op::BIT) {
        c.P = static_cast<uint8_t>((c.P & 0x3D) | ((c.A & m) == 0 ? 0x02 : 0) | (m & 0xC0));
    } else if constexpr (O == Op::ANC) { setZN(c, c.A &= m); setCarry(c, c.A & 0x80);
    } else if constexpr (O == Op::ALR) {
        c.A &= m;
        setCarry(c, c.A & 1);
        setZN(c, c.A >>= 1);
    } else if constexpr (O == Op::ARR) {
        c.A = static_cast<uint8_t>(((c.A & m) >> 1) | ((c.P & 1) << 7));
        setZN(c, c.A);
        const bool bit6 = c.A & 0x40, bit5 = c.A & 0x20;
        c.P = static_cast<uint8_t>((c.P & 0xBE) | (bit6 ? 1 : 0) | (bit6 != bit5 ? 0x40 : 0));
    } else if constexpr (O == Op::XAA) { setZN(c, c.A = static_cast<uint8_t>((c.A | kAneMagic) & c.X & m));
    } else if constexpr (O == Op::LXA) { setZN(c, c.A = c.X = static_cast<uint8_t>((c.A | kLxaMagic) & m));
    } else if constexpr (O == Op::SBX) {
        const uint8_t ax = c.A & c.X;
        compare(c, ax, m);
        c.X = static_cast<uint8_t>(ax - m);
    } else if constexpr (O == Op::LAS) { setZN(c, c.A = c.X = c.SP = static_cast<uint8_t>(m & c.SP));
    } else { static_assert(O == Op::NOP, "not a read operation"); }
    // clang-format on
}

// The new value of a read-modify-write, with its effect on the registers.
template <Op O>
QUARNEL_INLINE uint8_t rmwOp(CPU& c, uint8_t m) {
    uint8_t r = m;
    if constexpr (O == Op::ASL || O == Op::SLO) {
        setCarry(c, m & 0x80);
        r = static_cast<uint8_t>(m << 1);
    } else if constexpr (O == Op::LSR || O == Op::SRE) {
        setCarry(c, m & 1);
        r = m >> 1;
    } else if constexpr (O == Op::ROL || O == Op::RLA) {
        r = static_cast<uint8_t>(m << 1 | (c.P & 1));
        setCarry(c, m & 0x80);
    } else if constexpr (O == Op::ROR || O == Op::RRA) {
        r = static_cast<uint8_t>((c.P & 1) << 7 | m >> 1);
        setCarry(c, m & 1);
    } else if constexpr (O == Op::INC || O == Op::ISC) {
        r = static_cast<uint8_t>(m + 1);
    } else if constexpr (O == Op::DEC || O == Op::DCP) {
        r = static_cast<uint8_t>(m - 1);
    } else {
        static_assert(O == Op::ASL, "not a read-modify-write operation");
    }
    if constexpr (O == Op::SLO) setZN(c, c.A |= r);
    else if constexpr (O == Op::RLA) setZN(c, c.A &= r);
    else if constexpr (O == Op::SRE) setZN(c, c.A ^= r);
    else if constexpr (O == Op::RRA) adc(c, r);
    else if constexpr (O == Op::DCP) compare(c, c.A, r);
    else if constexpr (O == Op::ISC) sbc(c, r);
    else setZN(c, r);
    return r;
}

// An operation on registers alone (implied or accumulator).
template <Op O>
QUARNEL_INLINE void regOp(CPU& c) {
    // clang-format off
    if constexpr (O == Op::NOP) {
    } else if constexpr (O == Op::ASL || O == Op::LSR || O == Op::ROL || O == Op::ROR) { c.A = rmwOp<O>(c, c.A);
    } else if constexpr (O == Op::TAX) { setZN(c, c.X = c.A);
    } else if constexpr (O == Op::TAY) { setZN(c, c.Y = c.A);
    } else if constexpr (O == Op::TXA) { setZN(c, c.A = c.X);
    } else if constexpr (O == Op::TYA) { setZN(c, c.A = c.Y);
    } else if constexpr (O == Op::TSX) { setZN(c, c.X = c.SP);
    } else if constexpr (O == Op::TXS) { c.SP = c.X;
    } else if constexpr (O == Op::INX) { setZN(c, ++c.X);
    } else if constexpr (O == Op::INY) { setZN(c, ++c.Y);
    } else if constexpr (O == Op::DEX) { setZN(c, --c.X);
    } else if constexpr (O == Op::DEY) { setZN(c, --c.Y);
    } else if constexpr (O == Op::CLC) { c.P &= ~0x01;
    } else if constexpr (O == Op::SEC) { c.P |= 0x01;
    } else if constexpr (O == Op::CLI) { c.P &= ~0x04;
    } else if constexpr (O == Op::SEI) { c.P |= 0x04;
    } else if constexpr (O == Op::CLV) { c.P &= ~0x40;
    } else if constexpr (O == Op::CLD) { c.P &= ~0x08;
    } else if constexpr (O == Op::SED) { c.P |= 0x08;
    } else { static_assert(O == Op::NOP, "not a register operation"); }
    // clang-format on
}

// The interrupt sequence's vector, chosen on its P push: an NMI latched by
// then takes the sequence over, also a BRK's or an IRQ's.
template <class T>
QUARNEL_INLINE uint16_t chooseVector(CPU& c) {
    T::beforePoll(c);
    if (c.nmiEdge) {
        c.nmiEdge = 0;
        return c.nmiVectorAddr;
    }
    return c.irqVectorAddr;
}

template <class T>
QUARNEL_NOINLINE void brk(CPU& c) {
    read<T>(c, c.PC++);  // the padding byte
    push<T>(c, static_cast<uint8_t>(c.PC >> 8));
    push<T>(c, static_cast<uint8_t>(c.PC));
    const uint16_t vector = chooseVector<T>(c);
    push<T>(c, static_cast<uint8_t>(c.P | 0x30));
    c.P |= 0x04;
    const uint8_t low = read<T>(c, vector);
    const uint8_t high = read<T>(c, static_cast<uint16_t>(vector + 1));
    c.PC = static_cast<uint16_t>(high << 8 | low);
    c.interruptPolled = 0;
}

// NMI or IRQ, after the instruction whose poll found it: two reads of the
// next opcode's address, PC and P pushed (B clear), the vector.
template <class T>
QUARNEL_NOINLINE void interrupt(CPU& c) {
    read<T>(c, c.PC);
    read<T>(c, c.PC);
    push<T>(c, static_cast<uint8_t>(c.PC >> 8));
    push<T>(c, static_cast<uint8_t>(c.PC));
    const uint16_t vector = chooseVector<T>(c);
    // The boards' IRQ requests here are latches the taken IRQ clears.
    if (vector == c.irqVectorAddr) c.irqPending = 0;
    push<T>(c, static_cast<uint8_t>((c.P & ~0x10) | 0x20));
    c.P |= 0x04;
    const uint8_t low = read<T>(c, vector);
    const uint8_t high = read<T>(c, static_cast<uint16_t>(vector + 1));
    c.PC = static_cast<uint16_t>(high << 8 | low);
    c.interruptPolled = 0;
}

// Reset: the interrupt sequence with its three pushes made as reads (SP
// still counts down by three), I set, the vector at $FFFC.
template <class T>
void resetSequence(CPU& c) {
    read<T>(c, c.PC);
    read<T>(c, c.PC);
    for (int i = 0; i < 3; ++i) {
        read<T>(c, static_cast<uint16_t>(0x100 | c.SP));
        --c.SP;
    }
    c.P |= 0x04;
    const uint8_t low = read<T>(c, c.resetVectorAddr);
    const uint8_t high = read<T>(c, static_cast<uint16_t>(c.resetVectorAddr + 1));
    c.PC = static_cast<uint16_t>(high << 8 | low);
    c.jammed = 0;
    c.interruptPolled = 0;
}

// A line already up when a pass ends: a DMA in the pass's last read (after
// its poll) brought a DMC IRQ, which the next poll takes whatever the
// predictions say.
QUARNEL_INLINE bool lineUp(const CPU& c) {
    return (c.nmiEdge | ((c.irqPending | c.apuIrq) & ((c.P & 0x04) ? 0 : 1))) != 0;
}

// `JMP *`, the wait many programs end a frame's work in: each pass reads
// its three bytes of program memory and polls before the third. The passes
// that cannot meet an event (a DMA, a poll that must catch the units up)
// or the run's end change nothing but the clock, and are skipped.
QUARNEL_NOINLINE inline void skipWait(CPU& c) {
    // This pass's poll may have met the frame's end: the run stops after
    // this instruction, and the next event is a frame away.
    if (c.frameEnded || lineUp(c)) return;
    if (c.readPages[c.PC >> 11] < 0 || c.readPages[static_cast<uint16_t>(c.PC + 2) >> 11] < 0) return;
    // A pass from cycle s reads at s, s + 1 and s + 2 and polls before
    // s + 2: it is skipped while s + 2 comes before the events and s before
    // the run's end.
    const int64_t events = std::min(c.pollCycle, c.dmaCycle) - 3;
    const int64_t last = std::min(events, c.runEnd - 1);
    if (last < c.cycles) return;
    c.cycles += 3 * ((last - c.cycles) / 3 + 1);
}

// Called at the end of a loop's pass (a taken branch or a JMP back). A pass
// that ends in the very state it began in, with no write, no read through
// the bus, no DMA and no interrupt on the way (`effects` unchanged), read
// only RAM and program memory that stayed as they were: every pass after it
// is this one again, cycle for cycle, while the interrupt lines it polls
// stay as they are. They do before the next predicted event (c.pollCycle:
// an NMI, an IRQ, the frame's end; c.dmaCycle: a DMC fetch), so the passes
// that end before the first event and before the run's end are skipped.
// That is the wait for NMI many programs end a frame's work in
// (`LDA flag / BEQ back`, `BIT flag / BPL back`).
QUARNEL_NOINLINE inline void watchLoop(CPU& c) {
    LoopWatch& loop = c.waitLoop;
    if (loop.armed) {
        loop.armed = false;
        if (c.loopState() != loop.state || c.effects != loop.effects || c.interruptPolled) {
            loop.pause = 16;  // a delay loop, or a wait not settled yet
            return;
        }
        // This pass's poll may have met the frame's end: the run stops
        // after this instruction.
        if (c.frameEnded || lineUp(c)) return;
        const int64_t pass = c.cycles - loop.cycles;
        const int64_t bound = std::min(std::min(c.pollCycle, c.dmaCycle), c.runEnd);
        if (pass > 0 && bound - c.cycles >= pass) c.cycles += pass * ((bound - c.cycles) / pass);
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

template <class T, int Code>
QUARNEL_INLINE void specialOp(CPU& c) {
    constexpr Op O = hardwareDecode(Code).op;
    if constexpr (O == Op::BRK) {
        brk<T>(c);
    } else if constexpr (O == Op::JSR) {
        const uint8_t low = read<T>(c, c.PC++);
        read<T>(c, static_cast<uint16_t>(0x100 | c.SP));
        push<T>(c, static_cast<uint8_t>(c.PC >> 8));
        push<T>(c, static_cast<uint8_t>(c.PC));
        poll<T>(c);
        const uint8_t high = read<T>(c, c.PC);
        c.PC = static_cast<uint16_t>(high << 8 | low);
    } else if constexpr (O == Op::RTS) {
        read<T>(c, c.PC);
        read<T>(c, static_cast<uint16_t>(0x100 | c.SP));
        const uint8_t low = pull<T>(c);
        const uint8_t high = pull<T>(c);
        c.PC = static_cast<uint16_t>(high << 8 | low);
        poll<T>(c);
        read<T>(c, c.PC++);
    } else if constexpr (O == Op::RTI) {
        read<T>(c, c.PC);
        read<T>(c, static_cast<uint16_t>(0x100 | c.SP));
        c.P = static_cast<uint8_t>(pull<T>(c) | 0x30);
        const uint8_t low = pull<T>(c);
        poll<T>(c);
        const uint8_t high = pull<T>(c);
        c.PC = static_cast<uint16_t>(high << 8 | low);
    } else if constexpr (O == Op::JMP) {
        const uint8_t low = read<T>(c, c.PC++);
        poll<T>(c);
        const uint8_t high = read<T>(c, c.PC);
        const uint16_t self = static_cast<uint16_t>(c.PC - 2);
        c.PC = static_cast<uint16_t>(high << 8 | low);
        if constexpr (T::kSkipsWaits) {
            if (c.PC == self) {
                if (!c.interruptPolled) skipWait(c);
            } else if (static_cast<uint16_t>(self - c.PC) <= 32) {
                watchLoop(c);
            }
        }
    } else if constexpr (O == Op::JMPI) {
        const uint8_t pointerLow = read<T>(c, c.PC++);
        const uint8_t pointerHigh = read<T>(c, c.PC++);
        const uint16_t pointer = static_cast<uint16_t>(pointerHigh << 8 | pointerLow);
        const uint8_t low = read<T>(c, pointer);
        poll<T>(c);
        // The pointer's high byte is read without a carry into its page.
        const uint8_t high = read<T>(c, static_cast<uint16_t>((pointer & 0xFF00) | ((pointer + 1) & 0xFF)));
        c.PC = static_cast<uint16_t>(high << 8 | low);
    } else if constexpr (O == Op::PHA || O == Op::PHP) {
        read<T>(c, c.PC);
        poll<T>(c);
        push<T>(c, O == Op::PHA ? c.A : static_cast<uint8_t>(c.P | 0x30));
    } else if constexpr (O == Op::PLA || O == Op::PLP) {
        read<T>(c, c.PC);
        read<T>(c, static_cast<uint16_t>(0x100 | c.SP));
        poll<T>(c);
        const uint8_t value = pull<T>(c);
        if constexpr (O == Op::PLA) setZN(c, c.A = value);
        else c.P = static_cast<uint8_t>(value | 0x30);
    } else if constexpr (O == Op::BRANCH) {
        constexpr uint8_t masks[4] = {0x80, 0x40, 0x01, 0x02};
        constexpr uint8_t mask = masks[Code >> 6];
        constexpr bool wanted = (Code & 0x20) != 0;
        poll<T>(c);
        const int8_t offset = static_cast<int8_t>(read<T>(c, c.PC++));
        if (((c.P & mask) != 0) != wanted) return;
        // Taken: the next opcode read while the low byte is added. Without
        // a page crossing the lines are not polled again, so an interrupt
        // that comes during a taken branch waits one more instruction.
        read<T>(c, c.PC);
        const uint16_t target = static_cast<uint16_t>(c.PC + offset);
        if ((target & 0xFF00) != (c.PC & 0xFF00)) {
            poll<T>(c);
            read<T>(c, static_cast<uint16_t>((c.PC & 0xFF00) | (target & 0xFF)));
        }
        const uint16_t opcode = static_cast<uint16_t>(c.PC - 2);
        c.PC = target;
        // A branch back to at most 32 bytes before itself ends a pass of a
        // loop.
        if constexpr (T::kSkipsWaits) {
            if (static_cast<uint16_t>(opcode - target) <= 32) {
                if (c.waitLoop.pause > 0) --c.waitLoop.pause;  // a delay loop's passes, let run
                else watchLoop(c);
            }
        }
    } else if constexpr (O == Op::JAM) {
        // The CPU stops fetching until reset; the bus sits on $FFFF.
        read<T>(c, c.PC);
        c.jammed = 1;
        c.interruptPolled = 0;
    } else {
        static_assert(O == Op::BRK, "not a special opcode");
    }
}

// The value SHA, SHX, SHY and TAS store: the register ANDed with the
// target's high byte plus one.
template <Op O>
QUARNEL_INLINE uint8_t unstableStore(CPU& c, uint8_t high) {
    const uint8_t h = static_cast<uint8_t>(high + 1);
    if constexpr (O == Op::SHA) return static_cast<uint8_t>(c.A & c.X & h);
    else if constexpr (O == Op::SHX) return static_cast<uint8_t>(c.X & h);
    else if constexpr (O == Op::SHY) return static_cast<uint8_t>(c.Y & h);
    else {
        c.SP = static_cast<uint8_t>(c.A & c.X);
        return static_cast<uint8_t>(c.SP & h);
    }
}

template <class T, Kind K, Op O>
QUARNEL_INLINE void access(CPU& c, uint16_t address) {
    if constexpr (K == Kind::Read) {
        poll<T>(c);
        readOp<O>(c, read<T>(c, address));
    } else if constexpr (K == Kind::Write) {
        poll<T>(c);
        uint8_t value = 0;
        if constexpr (O == Op::STA) value = c.A;
        else if constexpr (O == Op::STX) value = c.X;
        else if constexpr (O == Op::STY) value = c.Y;
        else if constexpr (O == Op::SAX) value = c.A & c.X;
        write<T>(c, address, value);
    } else {
        const uint8_t old = read<T>(c, address);
        // The old value goes back out while the new one is worked out.
        write<T>(c, address, old);
        poll<T>(c);
        write<T>(c, address, rmwOp<O>(c, old));
    }
}

// Indexed addressing past the operand's page: the read at the address with
// the carry not yet added (made always by writes and RMWs, by reads only
// when the page is crossed), then the access.
template <class T, Kind K, Op O>
QUARNEL_INLINE void indexed(CPU& c, uint8_t low, uint8_t high, uint8_t index) {
    const unsigned sum = low + index;
    const uint16_t partial = static_cast<uint16_t>(high << 8 | (sum & 0xFF));
    const uint16_t address = static_cast<uint16_t>((high << 8 | low) + index);
    if constexpr (O == Op::SHA || O == Op::SHX || O == Op::SHY || O == Op::TAS) {
        read<T>(c, partial);
        poll<T>(c);
        const uint8_t value = unstableStore<O>(c, high);
        // Crossing a page, the value takes the place of the target's high
        // byte.
        const uint16_t target = sum > 0xFF ? static_cast<uint16_t>(value << 8 | (address & 0xFF)) : address;
        write<T>(c, target, value);
    } else {
        if (K != Kind::Read || sum > 0xFF) read<T>(c, partial);
        access<T, K, O>(c, address);
    }
}

template <class T, int Code>
QUARNEL_INLINE void execute(CPU& c) {
    constexpr Decoded d = hardwareDecode(Code);
    constexpr Mode M = d.mode;
    constexpr Kind K = d.kind;
    constexpr Op O = d.op;
    if constexpr (K == Kind::Special) {
        specialOp<T, Code>(c);
    } else if constexpr (K == Kind::Reg) {
        poll<T>(c);
        read<T>(c, c.PC);  // the byte after the opcode, read and dropped
        regOp<O>(c);
    } else if constexpr (M == Mode::Imm) {
        poll<T>(c);
        readOp<O>(c, read<T>(c, c.PC++));
    } else if constexpr (M == Mode::Zp) {
        access<T, K, O>(c, read<T>(c, c.PC++));
    } else if constexpr (M == Mode::ZpX || M == Mode::ZpY) {
        const uint8_t base = read<T>(c, c.PC++);
        read<T>(c, base);
        access<T, K, O>(c, static_cast<uint8_t>(base + (M == Mode::ZpX ? c.X : c.Y)));
    } else if constexpr (M == Mode::Abs) {
        const uint8_t low = read<T>(c, c.PC++);
        const uint8_t high = read<T>(c, c.PC++);
        access<T, K, O>(c, static_cast<uint16_t>(high << 8 | low));
    } else if constexpr (M == Mode::AbsX || M == Mode::AbsY) {
        const uint8_t low = read<T>(c, c.PC++);
        const uint8_t high = read<T>(c, c.PC++);
        indexed<T, K, O>(c, low, high, M == Mode::AbsX ? c.X : c.Y);
    } else if constexpr (M == Mode::IndX) {
        const uint8_t base = read<T>(c, c.PC++);
        read<T>(c, base);
        const uint8_t pointer = static_cast<uint8_t>(base + c.X);
        const uint8_t low = read<T>(c, pointer);
        const uint8_t high = read<T>(c, static_cast<uint8_t>(pointer + 1));
        access<T, K, O>(c, static_cast<uint16_t>(high << 8 | low));
    } else if constexpr (M == Mode::IndY) {
        const uint8_t pointer = read<T>(c, c.PC++);
        const uint8_t low = read<T>(c, pointer);
        const uint8_t high = read<T>(c, static_cast<uint8_t>(pointer + 1));
        indexed<T, K, O>(c, low, high, c.Y);
    } else {
        static_assert(M == Mode::Imp, "an addressing mode without code");
    }
}

// One instruction and the interrupt its poll found, if any.
template <class T>
QUARNEL_INLINE void instruction(CPU& c) {
    switch (read<T>(c, c.PC++)) {
#define QUARNEL_OP1(n) \
    case (n): execute<T, (n)>(c); break;
        QUARNEL_OPCODE_CASES
#undef QUARNEL_OP1
    }
    if (c.interruptPolled) interrupt<T>(c);
}

}  // namespace cycle
}  // namespace NES

#undef QUARNEL_INLINE
