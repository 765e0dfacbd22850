// Frame stepping: the one place that advances the CPU, APU and PPU.
#include <algorithm>
#include <cstdio>
#include <limits>
#include <stdexcept>

#include "console/nes_unit.h"
#include "console/timing.h"

using NES::LazyTiming;

void NESUnit::step() {
    advance();
    LazyTiming::settle(*cpu);
}

void NESUnit::advance() {
    NES::CPU& c = *cpu;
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

void NESUnit::advanceLagging(uint64_t& visibleDot) {
    NES::CPU& c = *cpu;
    NES::PPU& p = *ppu;
    // The trace prints memory the PPU writes, the register dump every dot:
    // both want the PPU where the instruction begins.
    if (c.traceEnabled || p.debug) {
        catchUpPpu();
        advance();
        visibleDot = 0;
        return;
    }
    c.ppuBehind = true;
    c.step();
    LazyTiming::endInstruction(c);
    if (3 * static_cast<uint64_t>(c.cycles) >= visibleDot) {
        catchUpPpu();
        visibleDot = LazyTiming::nextStop(p);
    }
}

void NESUnit::catchUpPpu() {
    NES::CPU& c = *cpu;
    NES::PPU& p = *ppu;
    c.ppuBehind = false;
    while (p.totalCycles < 3 * static_cast<uint64_t>(c.cycles)) {
        // With the register dump on, one dot at a time; else the whole catch-up,
        // which stops early at the end of a frame.
        const bool frameDone = p.run(p.debug ? p.totalCycles + 1 : 3 * static_cast<uint64_t>(c.cycles));
        if (frameDone) {
            LazyTiming::settle(c);
            // Hold our own reference: perFrame may replace the callback meanwhile.
            const std::shared_ptr<const FrameCallback> callback = std::atomic_load(&frameCallback);
            if (callback && *callback) (*callback)();
        }
        if (p.debug) {
            std::printf("PPU REGISTERS: ");
            std::printf("VBLANK: %i, PPUCTRL: %02x, PPUMASK: %02x, PPUSTATUS: %02x, OAMADDR: N/A (so far), PPUADDR: %04x\n",
                        p.vblank, c.memory[0x2000], c.memory[0x2001], c.memory[0x2002], p.v);
            std::printf("scanline: %i, cycle: %i\n", p.scanline, p.cycle);
        }
    }
}

void NESUnit::runFrame() {
    {
        // Refused while a run thread exists, also one told to stop that has
        // not ended, and while another thread is in runFrame. A runFrame from
        // this thread's own frame callback steps on, as the outer one would.
        // Otherwise it waits for whoever holds the machine (a snapshot on
        // another thread, say), then looks again.
        std::unique_lock<std::mutex> lock(runMutex);
        const std::thread::id self = std::this_thread::get_id();
        for (;;) {
            if (stepper == Stepper::RunThread)
                throw std::runtime_error("runFrame: the console is running on its own thread; stop() it first");
            if (stepper == Stepper::RunFrame && runFrameThread != self)
                throw std::runtime_error("runFrame: another thread is in runFrame on this console");
            if (holder.load() == self || holder.load() == std::thread::id()) break;
            waitForMachine(lock, "runFrame");
        }
        if (holder.load() == self) {
            ++holdDepth;
        } else {
            holder = self;
            holdDepth = 1;
        }
        stepper = Stepper::RunFrame;
        runFrameThread = self;
        ++runFrameDepth;
    }
    struct Leave {
        NESUnit& unit;
        ~Leave() {
            {
                std::lock_guard<std::mutex> lock(unit.runMutex);
                if (--unit.runFrameDepth == 0) {
                    unit.stepper = Stepper::None;
                    unit.runFrameThread = std::thread::id();
                }
            }
            unit.giveMachine();
        }
    } leave{*this};
    runSlice(std::numeric_limits<int64_t>::max());
}

bool NESUnit::runSlice(int64_t until) {
    const uint64_t frame = ppu->frameCount;
    struct CatchUpAtEnd {
        NESUnit& unit;
        ~CatchUpAtEnd() { LazyTiming::settle(*unit.cpu); }
    } catchUpAtEnd{*this};
    // A slice ends only in a full catch-up, so the PPU is up to date here.
    NES::CPU& c = *cpu;
    NES::PPU& p = *ppu;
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

void NESUnit::setFrameCallback(FrameCallback callback) {
    std::atomic_store(&frameCallback, std::make_shared<const FrameCallback>(std::move(callback)));
}
