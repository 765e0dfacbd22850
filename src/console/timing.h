// The console's timing policy: when the units that run beside the CPU (the
// PPU and the APU, and through them the boards' dot and cycle hooks) are
// brought up to the CPU.
//
// A timing policy is a type of static functions that the CPU interpreter
// (cpu/interpreter.h) calls for everything through which the CPU and the
// other units could see each other: every memory access the page table does
// not serve (read or write, with its address), the interrupt vector fetches
// (reads), the indirect JMP's pointer peek, the NMI line sample, and the
// bookkeeping before and after each instruction. The interpreter is a
// template over the policy, instantiated in the policy's own source file
// (interpreter::step<Policy>, interpreter::runUntil<Policy>), so the
// policy's choices inline into the instruction code and each policy gets
// its own copy of it.
//
// LazyTiming, the console's policy, lets the PPU and APU lag behind the CPU
// and runs them in bulk: up to where the instruction under way began, before
// an access that could see or change them; after an instruction that leaves
// the DMC able to raise IRQ; at the frame loop's stops (the next dot at which
// the PPU could be seen) and at the end of a frame or slice. It is the one
// place that decides those catch-ups: the interpreter, the bus
// (console/bus.cpp) and the frame loop (console/frame.cpp) ask it.
//
// A second policy (one that runs the units along with every bus cycle of the
// hardware, say) is another such type: its read and write see each access's
// address and direction and may run the units first, and its source file
// instantiates the interpreter for it; the units' own logic stays as it is.
#pragma once
#include <cstdint>

#include "apu/apu.h"
#include "cpu/cpu.h"
#include "platform/compiler.h"
#include "ppu/ppu.h"

namespace NES {

struct LazyTiming {
    // ---- The interpreter ----

    // Before each instruction: the point the lagging units are brought up to.
    static void startInstruction(CPU& c) { c.stepStartCycles = c.cycles; }

    // A read or write the page table does not serve: through the bus, which
    // brings up what the register could see (beforeRead, beforeWrite).
    static QUARNEL_FORCE_INLINE uint8_t read(CPU& c, uint16_t address) { return c.busRead(address); }
    static QUARNEL_FORCE_INLINE void write(CPU& c, uint16_t address, uint8_t value) { c.busWrite(address, value); }

    // The indirect JMP's pointer, straight from memory (no bus effects) but
    // folded, so code running in a mirrored program bank finds it.
    static uint16_t peekPointer(CPU& c, uint16_t at) {
        const uint16_t lowAt = c.mirrorAddress(at);
        const uint16_t highAt = c.mirrorAddress(static_cast<uint16_t>(at + 1));
        // A pointer in the PPU registers reads PPUSTATUS as the PPU left it.
        if ((lowAt & 0xE000) == 0x2000 || (highAt & 0xE000) == 0x2000) c.syncPpu();
        return static_cast<uint16_t>(c.memory[highAt] << 8 | c.memory[lowAt]);
    }

    // The NMI line as the PPU drives it.
    static uint8_t nmiLine(const CPU& c) { return c.ppu->nmiPending; }

    // After each instruction: the APU brought up to the CPU when its DMC
    // could raise IRQ, so the CPU sees it in time. True when no unit could
    // raise IRQ before the frame loop's next stop (a wait loop's passes may
    // then be skipped up to there).
    static bool endInstruction(CPU& c) {
        if (!c.apu->dmcMayInterrupt()) return true;
        c.apu->catchUp(c.cycles);
        return false;
    }

    // ---- The bus, given the folded address ----

    // The PPU is brought up by CPU::syncPpu (console/bus.cpp), kept out of
    // line: to where the instruction began, when it lags.

    static void beforeWrite(CPU& c, uint16_t a) {
        // The APU before its registers change (also those it only reads
        // from memory).
        if (a >= 0x4000 && a <= 0x4017 && a != 0x4014 && a != 0x4016) c.apu->catchUp(c.stepStartCycles);
        // The PPU before its registers, OAM DMA, and board registers (bank
        // switches, IRQ counters) change.
        if ((a >= 0x2000 && a < 0x4000) || a == 0x4014 || a >= 0x8000 || (a >= 0x4018 && c.boardLowRegisters))
            c.syncPpu();
        // A bank switch may change the program bytes a DMC fetch would read;
        // a board's sound chip (its registers at $8000 and up, or among a
        // board's registers in $4018-$5FFF) must not be heard changed by
        // samples of cycles before the write.
        const bool soundRegister = c.boardSound && (a >= 0x8000 || (c.boardLowRegisters && a < 0x6000));
        if (a >= 0x4018 && (soundRegister || c.apu->dmcMayFetch())) c.apu->catchUp(c.stepStartCycles);
    }

    // `watched`: the board watches this read.
    static void beforeRead(CPU& c, uint16_t a, bool watched) {
        if ((a >= 0x2000 && a < 0x4000) || watched) c.syncPpu();
        if (a == 0x4015) c.apu->catchUp(c.stepStartCycles);
        // The MMC5's sound status: the chip stepped up to the instruction's
        // start (after the samples before it), which leaves its length
        // counters' bits in the memory the read takes.
        if (watched && a == 0x5015 && c.boardSound) {
            c.apu->catchUp(c.stepStartCycles);
            c.apu->expansionSound->levelAt(c.stepStartCycles);
        }
    }

    // ---- The frame loop ----

    // The PPU dot up to which the CPU may run with the PPU behind it.
    static uint64_t nextStop(const PPU& p) { return p.nextVisibleDot(); }

    // A frame is complete, or a slice or single step ends: the APU brought
    // up to the CPU for whoever looks at it next (the frame callback, the
    // caller).
    static void settle(CPU& c) { c.apu->catchUp(c.cycles); }
};

}  // namespace NES
