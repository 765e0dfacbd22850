// The hardware model's stepping: one instruction with every bus cycle, or
// instructions until a frame ends or the CPU reaches a cycle, the units
// lagging as console/hardware_timing.h decides; power-on and the reset
// button's sequence.
#include <algorithm>

#include "console/console.h"
#include "console/hardware_timing.h"
#include "cpu/cycle_interpreter.h"

namespace NES {

namespace {

// A halted CPU does nothing the units could see: the clock runs on to the
// next predicted event (a frame's end among them), or at least one cycle.
void idle(CPU& c, int64_t until) {
    c.cycles = std::max(c.cycles + 1, std::min(until, c.pollCycle));
    c.hardwarePollSync();
}

}  // namespace

void Console::stepHardware() {
    CPU& c = *cpu;
    c.frameEnded = false;
    c.runEnd = 0;  // one instruction: no wait skipped
    if (c.jammed) ++c.cycles;
    else cycle::instruction<HardwareTiming>(c);
    c.hardwareSettle();
    if (c.frameEnded) {
        c.frameEnded = false;
        const std::shared_ptr<const FrameCallback> callback = std::atomic_load(&frameCallback);
        if (callback && *callback) (*callback)();
    }
}

bool Console::runSliceHardware(int64_t until) {
    CPU& c = *cpu;
    const uint64_t frame = ppu->frameCount;
    c.frameEnded = false;
    c.runEnd = until;
    c.waitLoop = LoopWatch();
    // Every PPU catch-up that ends a frame says so in c.frameEnded.
    do {
        if (c.jammed) idle(c, until);
        else cycle::instruction<HardwareTiming>(c);
    } while (!c.frameEnded && c.cycles < until);
    // The frame ended inside the last instruction (at a catch-up, a poll at
    // the predicted frame end at the latest): the callback sees the units
    // caught up with the CPU, a few dots into the next frame.
    c.hardwareSettle();
    if (c.frameEnded) {
        c.frameEnded = false;
        const std::shared_ptr<const FrameCallback> callback = std::atomic_load(&frameCallback);
        if (callback && *callback) (*callback)();
    }
    return ppu->frameCount != frame;
}

void Console::powerOnHardware() {
    // The registers as the 2A03 comes up; its reset sequence then takes
    // seven cycles and leaves SP at $FD.
    CPU& c = *cpu;
    c.A = c.X = c.Y = 0;
    c.SP = 0x00;
    c.P = 0x34;
    c.cycles = 0;
    c.pollCycle = c.dmaCycle = 0;
    cycle::resetSequence<HardwareTiming>(c);
}

void Console::resetHardware() {
    CPU& c = *cpu;
    c.hardwareSettle();
    c.oamDmaPending = 0;
    cycle::resetSequence<HardwareTiming>(c);
    c.hardwareRefresh();
}

}  // namespace NES
