// The IRQ counter of Konami's VRC4, VRC6 and VRC7: an 8-bit counter that
// counts up from a latch and raises IRQ as it wraps from $FF, clocked once
// a CPU cycle or, in scanline mode, by a prescaler of 341 PPU dots counted
// down 3 each CPU cycle.
#pragma once
#include <cstdint>

#include "cpu/cpu.h"
#include "ppu/board_port.h"
#include "ppu/ppu.h"

namespace NES {

struct VrcIrq {
    static constexpr int16_t kPrescalerPeriod = 341;  // PPU dots of a scanline

    uint8_t latch = 0;
    uint8_t counter = 0;
    int16_t prescaler = kPrescalerPeriod;  // 1-341
    bool enabled = false;                  // control bit 1: counting
    bool enableAfterAck = false;           // control bit 0
    bool cycleMode = false;                // control bit 2

    // The literal path: every dot, and the counter moves on the dot that
    // completes a CPU cycle (three dots each).
    void cycleHook(const MapperContext& context) {
        if (!enabled || context.ppu->totalCycles % 3 != 0) return;
        if (!cycleMode) {
            prescaler = static_cast<int16_t>(prescaler - 3);
            if (prescaler > 0) return;
            prescaler = static_cast<int16_t>(prescaler + kPrescalerPeriod);
        }
        if (counter == 0xFF) {
            counter = latch;
            context.cpu->irqPending = 1;
        } else {
            ++counter;
        }
    }

    // The same over a run of dots: the CPU cycles completed in it, the
    // prescaler's clocks in those, and IRQ once if the counter wrapped on
    // the way (the CPU takes none during the run).
    void countDots(const MapperContext& context, uint64_t dots) {
        if (!enabled) return;
        const uint64_t end = context.ppu->totalCycles;
        const uint64_t cycles = context.cpu->cyclesEndedBy(end) - context.cpu->cyclesEndedBy(end - dots);
        uint64_t clocks = cycles;
        if (!cycleMode) {
            // Clocked each time the prescaler, down 3 a cycle, reaches 0 or
            // below; it then goes up by 341.
            const uint64_t spent = 3 * cycles;
            const uint64_t p = static_cast<uint64_t>(prescaler);
            clocks = spent < p ? 0 : (spent - p) / kPrescalerPeriod + 1;
            prescaler = static_cast<int16_t>(static_cast<int64_t>(p) - static_cast<int64_t>(spent) +
                                             static_cast<int64_t>(clocks) * kPrescalerPeriod);
        }
        const uint64_t toWrap = 256u - counter;
        if (clocks < toWrap) {
            counter = static_cast<uint8_t>(counter + clocks);
            return;
        }
        context.cpu->irqPending = 1;
        counter = static_cast<uint8_t>(latch + (clocks - toWrap) % (256u - latch));
    }

    // The wrap comes with the (256 - counter)th clock; the cycle that brings
    // it ends at least one dot from now. Writes to the IRQ registers end the
    // CPU's run (the write functions below), so this need not count them.
    uint64_t dotsUntilIrq() const {
        if (!enabled) return PpuBoardPort::kNoIrq;
        const uint64_t clocks = 256u - counter;
        uint64_t cycles = clocks;
        if (!cycleMode) cycles = (static_cast<uint64_t>(prescaler) + kPrescalerPeriod * (clocks - 1) + 2) / 3;
        return 3 * (cycles - 1) + 1;
    }

    // The control register (reloading the counter and prescaler when it
    // enables counting) and the acknowledge (counting resumes as control
    // bit 0 says). A raised IRQ line stays raised until the CPU takes it, as
    // on every board here.
    void writeControl(CPU& cpu, uint8_t value) {
        enableAfterAck = value & 1;
        enabled = value & 2;
        cycleMode = value & 4;
        if (enabled) {
            counter = latch;
            prescaler = kPrescalerPeriod;
        }
        changed(cpu);
    }
    void acknowledge(CPU& cpu) {
        enabled = enableAfterAck;
        changed(cpu);
    }
    // IRQ may now come sooner than the frame loop was told: it stops after
    // this instruction and asks again.
    static void changed(CPU& cpu) { cpu.runEnd = 0; }

    // Five bytes of a slot block, and back (the prescaler brought into range).
    void writeBlock(uint8_t* block) const {
        block[0] = latch;
        block[1] = counter;
        block[2] = static_cast<uint8_t>(prescaler);
        block[3] = static_cast<uint8_t>(prescaler >> 8);
        block[4] = static_cast<uint8_t>(enabled | enableAfterAck << 1 | cycleMode << 2);
    }
    void readBlock(const uint8_t* block) {
        latch = block[0];
        counter = block[1];
        const int p = block[2] | block[3] << 8;
        prescaler = static_cast<int16_t>(p < 1 || p > kPrescalerPeriod ? kPrescalerPeriod : p);
        enabled = block[4] & 1;
        enableAfterAck = block[4] & 2;
        cycleMode = block[4] & 4;
    }
};

}  // namespace NES
