// Stepping: the one place that advances the CPU, APU and PPU, and the frame
// loop that runFrame, the run thread and any batch of consoles step through.
#include <algorithm>
#include <cstdio>

#include "console/console.h"
#include "console/timing.h"

namespace NES {

void Console::step() {
    if (hardware()) return stepHardware();
    advance();
    LazyTiming::settle(*cpu);
}

void Console::advance() {
    CPU& c = *cpu;
    c.step();
    // The APU runs one cycle per two CPU cycles, the PPU three dots per CPU
    // cycle; the PPU catches up after the whole instruction. The APU is
    // brought up only when something could see it (see LazyTiming): before
    // an APU register is touched or a bank switch could change what the DMC
    // reads, after an instruction when its DMC could raise IRQ, and before
    // the frame callback.
    LazyTiming::endInstruction(c);
    catchUpPpu();
}

void Console::advanceLagging(uint64_t& visibleDot) {
    CPU& c = *cpu;
    PPU& p = *ppu;
    // The trace prints memory the PPU writes, the register dump every dot:
    // both want the PPU where the instruction begins.
    if (c.traceEnabled || p.debug) {
        catchUpPpu();
        advance();
        visibleDot = 0;
        return;
    }
    c.ppuBehind = true;
    c.runEnd = 1;  // a board write that moves its IRQ sooner clears it, as in runUntil
    c.step();
    LazyTiming::endInstruction(c);
    if (3 * static_cast<uint64_t>(c.cycles) >= visibleDot || c.runEnd == 0) {
        catchUpPpu();
        visibleDot = LazyTiming::nextStop(p);
    }
}

void Console::catchUpPpu() {
    CPU& c = *cpu;
    PPU& p = *ppu;
    c.ppuBehind = false;
    while (p.totalCycles < 3 * static_cast<uint64_t>(c.cycles)) {
        // With the register dump on, one dot at a time; else the whole catch-up,
        // which stops early at the end of a frame.
        const bool frameDone = p.runModel(p.debug ? p.totalCycles + 1 : 3 * static_cast<uint64_t>(c.cycles));
        if (frameDone) {
            LazyTiming::settle(c);
            // Hold our own reference: perFrame may replace the callback meanwhile.
            const std::shared_ptr<const FrameCallback> callback = std::atomic_load(&frameCallback);
            if (callback && *callback) (*callback)();
        }
        if (p.debug) {
            std::printf("PPU REGISTERS: ");
            std::printf(
                "VBLANK: %i, PPUCTRL: %02x, PPUMASK: %02x, PPUSTATUS: %02x, OAMADDR: N/A (so far), PPUADDR: %04x\n",
                p.vblank, c.memory[0x2000], c.memory[0x2001], c.memory[0x2002], p.v);
            std::printf("scanline: %i, cycle: %i\n", p.scanline, p.cycle);
        }
    }
}

bool Console::runSlice(int64_t until) {
    if (hardware()) return runSliceHardware(until);
    const uint64_t frame = ppu->frameCount;
    struct CatchUpAtEnd {
        Console& unit;
        ~CatchUpAtEnd() { LazyTiming::settle(*unit.cpu); }
    } catchUpAtEnd{*this};
    // A slice ends only in a full catch-up, so the PPU is up to date here.
    CPU& c = *cpu;
    PPU& p = *ppu;
    uint64_t visibleDot = 0;
    do {
        // The trace and the register dump want the PPU caught up at every
        // instruction; a frame callback may turn them on or off.
        if (c.traceEnabled || p.debug) {
            advanceLagging(visibleDot);
            continue;
        }
        // As advanceLagging, instruction after instruction, until the CPU
        // reaches the next dot at which the PPU could be seen, or the
        // slice's end.
        c.ppuBehind = true;
        c.runUntil(std::min(static_cast<int64_t>((visibleDot + 2) / 3), until));
        catchUpPpu();
        visibleDot = LazyTiming::nextStop(p);
    } while (p.frameCount == frame && c.cycles < until);
    return p.frameCount != frame;
}

void Console::setFrameCallback(FrameCallback callback) {
    std::atomic_store(&frameCallback, std::make_shared<const FrameCallback>(std::move(callback)));
}

}  // namespace NES
