// The hardware model's timing policy: when the PPU and APU, which run
// behind the CPU, are brought up to it.
//
// The CPU (cpu/cycle_interpreter.h) makes every bus cycle. CPU cycle n spans
// PPU dots 3n..3n+2 (CPU::dotAt: on the PAL clock 16 dots span 5 cycles,
// and "3n" below is dotAt(n)); the unit a bus access in cycle n could see or change is
// first run to where the chip would be at that access: the PPU to dot
// 3n + kPpuPhase, the APU to CPU cycle n. Running them at every cycle would
// cost most of the time, so they lag, and HardwareTiming is the one place
// that decides when they catch up:
//   - before an access to PPU registers ($2000-$3FFF), APU and joypad
//     registers ($4000-$4017), a board's registers (writes at $8000 and up,
//     or in its low registers; the reads it watches): the bus
//     (console/hardware_bus.cpp) does it, then hands the access to the
//     unit's hardware entry point;
//   - at the interrupt poll, once `cycles` reaches the earliest event the
//     units predict (PPU::nextInterruptDot: the NMI output changing, a
//     board's IRQ, the frame's end; APU::nextIrqCycle): the poll then sees
//     the lines as they are at the end of the instruction's next-to-last
//     cycle;
//   - at a read cycle, once `cycles` reaches APU::nextDmcDmaCycle or a
//     sprite DMA waits: the DMA halts the CPU there;
//   - after a step and at a slice's end (CPU::hardwareSettle).
// Predictions may come early (a catch-up that finds nothing), never late.
// Reads of RAM and program memory go through the page table without any of
// this; the NMI edge detector is fed at every PPU catch-up, before and after
// the access, which sees every edge since the line changes only at a
// predicted dot or at a register access.
#pragma once
#include <cstdint>

#include "apu/apu.h"
#include "cpu/cpu.h"

namespace NES {

// The dot within CPU cycle n (3n + kPpuPhase) at which the CPU's bus access
// meets the PPU.
constexpr uint64_t kPpuPhase = 1;
// The dot within CPU cycle n - 1 (3(n - 1) + kPollPhase) up to which the
// interrupt poll before cycle n sees the NMI edge detector: the poll comes
// at the end of the cycle, one dot past its access (ppu_vbl_nmi's
// 05-nmi_timing).
constexpr uint64_t kPollPhase = kPpuPhase + 1;
// The parity of the CPU cycles on which a DMA reads (get cycles); the others
// are put cycles.
constexpr int64_t kDmaGetParity = 0;

struct HardwareTiming {
    // The passes of a JMP * wait that meet no event are skipped.
    static constexpr bool kSkipsWaits = true;
    static uint8_t read(CPU& c, uint16_t address) { return c.hardwareRead(address); }
    static void write(CPU& c, uint16_t address, uint8_t value) { c.hardwareWrite(address, value); }
    static void beforeAccess(CPU&) {}
    static bool dmaDue(const CPU& c) { return c.cycles >= c.dmaCycle; }
    static void syncForDma(CPU& c) { c.hardwareSyncApu(); }
    static void beforePoll(CPU& c) {
        if (c.cycles >= c.pollCycle) c.hardwarePollSync();
    }
    static bool dmcWanted(const CPU& c) { return c.apu->dmcDmaWanted(); }
    static uint16_t dmcAddress(const CPU& c) { return c.apu->dmcDmaAddress(); }
    static void dmcDone(CPU& c, uint8_t sample) { c.apu->dmcDmaDone(sample); }
    static constexpr int64_t kGetParity = kDmaGetParity;
};

}  // namespace NES
