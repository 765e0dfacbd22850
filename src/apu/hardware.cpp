// The hardware model's APU, timed in CPU cycles: the frame counter at its
// CPU-cycle steps, pulse, noise and DMC timers clocked in APU cycles (the
// even CPU cycles), the triangle's every CPU cycle; register writes and the
// $4015 read in the cycle the CPU makes them; the frame and DMC interrupt
// flags on the /IRQ line; the DMC's byte fetched by the CPU's DMA.
//
// runHardware runs in bulk: between the cycles where something happens (a
// frame counter step or reset, a DMC output clock or fetch, a sample), the
// timers are moved on by the whole span at once; those cycles run whole
// (hardwareCycle). The test oracle (reference/apu_hardware_cycle.cpp) runs
// every cycle whole, with the same rules (apu/hardware_rules.h).
#include <climits>
#include <cstdint>

#include "apu/apu.h"
#include "apu/hardware_rules.h"
#include "cpu/cpu.h"

namespace NES {

namespace {

// Even CPU cycles (APU cycles) in [from, from + count), from >= 0.
inline int64_t apuCyclesIn(int64_t from, int64_t count) { return ((from + count + 1) >> 1) - ((from + 1) >> 1); }

// A divider counting down from `counter` that, clocked at 0, reloads with
// `reload` and puts out a clock: clocked `clocks` times, returns how many
// clocks it put out.
template <typename T>
inline int64_t divide(T& counter, int64_t reload, int64_t clocks) {
    if (clocks <= counter) {
        counter = static_cast<T>(counter - clocks);
        return 0;
    }
    const int64_t after = clocks - counter - 1;
    if (after <= reload) {  // the usual case: spans are short next to periods
        counter = static_cast<T>(reload - after);
        return 1;
    }
    // A silent channel's period is often 0: a clock out of every one.
    if (reload == 0) {
        counter = 0;
        return 1 + after;
    }
    if (after > INT32_MAX) {
        counter = static_cast<T>(reload - after % (reload + 1));
        return 1 + after / (reload + 1);
    }
    // Spans stay far below 2^31 cycles: the narrower division is the
    // cheaper one.
    const auto wide = static_cast<uint32_t>(after), period = static_cast<uint32_t>(reload + 1);
    counter = static_cast<T>(reload - wide % period);
    return 1 + wide / period;
}

}  // namespace

void APU::hardwarePowerOn(int region) {
    // The 2A07 of the PAL console has tables of its own; the Dendy's clone
    // CPU differs from the 2A03 only in its clock and keeps NTSC's.
    timing = region == 1 ? &kPalApuTiming : &kNtscApuTiming;
    hwCycle = 0;
    apuCycles = 0;
    for (uint8_t& r : hwRegisters) r = 0;
    // The CPU's reset sequence runs from this cycle on: the frame counter
    // counts its seven cycles before the first instruction starts.
    frameCount = timing->powerOnPosition - kCpuResetSequenceCycles;
    frameFiveStep = false;
    frameResetDelay = 0;
    frameInterrupt = false;
    noiseShift = 1;
    // $4010-$4013 = $00: a 1-byte sample at $C000.
    dmcSampleAddress = 0xC000;
    dmcSampleLength = 1;
    dmcBitsRemaining = 8;
    dmcSilence = true;
    dmcBufferEmpty = true;
    dmcInterrupt = false;
    // The filter settles on the level at power-on (the triangle at its
    // first step): no thump at the start.
    filterIn = hardwareLevel();
    filterOut = 0;
}

void APU::hardwareReset() {
    // The CPU's reset has restarted the clocks: the APU's counters are all
    // relative, so it goes on from the CPU's cycle.
    hwCycle = cpu->cycles;
    apuCycles = hwCycle >> 1;
    // Silenced as by a $4015 write of 0 (length counters, the DMC's bytes
    // and its interrupt flag cleared); the triangle back at the first step
    // of its waveform; the DMC's level keeps bit 0 only.
    applyHardwareWrite(0x4015, 0);
    hwRegisters[0x15] = 0;
    triangleStep = 0;
    dmcLevel &= 1;
    // The frame counter restarted as at power-on, but by a repeat of the
    // last $4017 write (its mode kept), its flag cleared.
    frameInterrupt = false;
    frameResetDelay = 0;
    frameCount = timing->powerOnPosition;
    frameFiveStep = (hwRegisters[0x17] & 0x80) != 0;
    if (frameFiveStep) {
        hardwareQuarterFrame();
        hardwareHalfFrame();
    }
}

void APU::applyHardwareWrite(uint16_t address, uint8_t value) {
    const int reg = address - 0x4000;
    if (reg < 0 || reg >= 0x18) return;
    hwRegisters[reg] = value;
    // The write's CPU cycle is the one just run; in an APU cycle when even.
    const bool inApuCycle = ((hwCycle - 1) & 1) == 0;
    // A length load, unless the channel is disabled or a half-frame clock
    // took its counter down in this very cycle.
    auto loadLength = [&](int c) {
        if (channelEnabled[c] && !(lengthJustClocked & (1 << c))) lengthCounter[c] = lengthTable[value >> 3];
    };
    switch (reg) {
        case 0x01: sweepReload[0] = true; break;
        case 0x05: sweepReload[1] = true; break;
        case 0x02:
        case 0x06: {
            const int p = reg == 0x06;
            pulsePeriod[p] = static_cast<uint16_t>((pulsePeriod[p] & 0x700) | value);
            break;
        }
        case 0x03:
        case 0x07: {
            const int p = reg == 0x07;
            pulsePeriod[p] = static_cast<uint16_t>((value & 7) << 8 | (pulsePeriod[p] & 0xFF));
            loadLength(p);
            envelopeStart[p] = true;
            pulseStep[p] = 0;
            break;
        }
        case 0x0A: trianglePeriod = static_cast<uint16_t>((trianglePeriod & 0x700) | value); break;
        case 0x0B:
            trianglePeriod = static_cast<uint16_t>((value & 7) << 8 | (trianglePeriod & 0xFF));
            loadLength(2);
            linearReload = true;
            break;
        case 0x0F:
            loadLength(3);
            envelopeStart[2] = true;
            break;
        case 0x10:
            dmcControl = value;
            if (!(value & 0x80)) dmcInterrupt = false;
            break;
        case 0x11: dmcLevel = value & 0x7F; break;
        case 0x12: dmcSampleAddress = static_cast<uint16_t>(0xC000 + value * 64); break;
        case 0x13: dmcSampleLength = static_cast<uint16_t>(value * 16 + 1); break;
        case 0x15:
            for (int c = 0; c < 4; ++c) {
                channelEnabled[c] = (value >> c) & 1;
                if (!channelEnabled[c]) lengthCounter[c] = 0;
            }
            channelEnabled[4] = (value & 0x10) != 0;
            dmcInterrupt = false;
            if (!channelEnabled[4]) {
                dmcBytesRemaining = 0;
                dmcStartDelay = 0;
            } else if (dmcBytesRemaining == 0) {
                dmcCurrentAddress = dmcSampleAddress;
                dmcBytesRemaining = dmcSampleLength;
                if (dmcBufferEmpty) dmcStartDelay = inApuCycle ? kDmcStartDelayInApuCycle : kDmcStartDelayBetween;
            }
            break;
        case 0x17:
            if (value & 0x40) frameInterrupt = false;
            frameResetDelay = inApuCycle ? kFrameResetDelayInApuCycle : kFrameResetDelayBetween;
            break;
        default: break;
    }
}

uint8_t APU::frameStatusBeforeCycle() const {
    uint8_t result = 0;
    for (int c = 0; c < 4; ++c)
        if (lengthCounter[c] > 0) result = static_cast<uint8_t>(result | (1 << c));
    if (frameInterrupt) result |= 0x40;
    return result;
}

uint8_t APU::statusAfterCycle(uint8_t frameStatus) {
    uint8_t result = frameStatus;
    if (dmcBytesRemaining > 0) result |= 0x10;
    if (dmcInterrupt) result |= 0x80;
    // The read clears the frame flag, unless the flag was set in this cycle.
    if (!frameIrqJustSet) frameInterrupt = false;
    return result;
}

void APU::hardwareWrite(uint16_t address, uint8_t value) {
    runHardware(hwCycle + 1);
    applyHardwareWrite(address, value);
}

uint8_t APU::hardwareReadStatus() {
    // The read sees the length counters and the frame flag as the frame
    // counter left them before its step in this cycle: a flag set in the
    // read's cycle reads as 0 and stays set (blargg's irq_flag_timing: seen
    // first 29831 cycles after a $4017 write in an APU cycle, last set at
    // 29832), a length clocked in it still reads as before. The DMC's bits
    // are as the cycle leaves them.
    const uint8_t frameStatus = frameStatusBeforeCycle();
    runHardware(hwCycle + 1);
    return statusAfterCycle(frameStatus);
}

bool APU::irqLine() const { return frameInterrupt || dmcInterrupt; }

int64_t APU::nextIrqCycle() const {
    // A raised line stays up until a register access ($4015, $4017, $4010)
    // lowers it, and those refresh the CPU's view anyway: nothing to watch.
    if (irqLine()) return INT64_MAX;
    int64_t next = INT64_MAX;
    if (!(hwRegisters[0x17] & 0x40)) {
        if (frameResetDelay != 0) {
            next = hwCycle + frameResetDelay;  // early: the mode may change there
        } else if (!frameFiveStep) {
            const int32_t flagAt = timing->flagFrom;
            next = frameCount < flagAt - 1 ? hwCycle + (flagAt - frameCount) : hwCycle;
        }
    }
    // The DMC's flag rises as the DMA brings the last byte of a sample.
    if ((dmcControl & 0xC0) == 0x80 && dmcBytesRemaining > 0) {
        const int64_t dma = nextDmcDmaCycle();
        if (dma < next) next = dma;
    }
    return next;
}

bool APU::dmcDmaWanted() const { return dmcBufferEmpty && dmcBytesRemaining > 0 && dmcStartDelay == 0; }

uint16_t APU::dmcDmaAddress() const { return dmcCurrentAddress; }

void APU::dmcDmaDone(uint8_t value) {
    dmcSampleBuffer = value;
    dmcBufferEmpty = false;
    dmcCurrentAddress = dmcCurrentAddress == 0xFFFF ? 0x8000 : static_cast<uint16_t>(dmcCurrentAddress + 1);
    if (--dmcBytesRemaining == 0) {
        if (dmcControl & 0x40) {
            dmcCurrentAddress = dmcSampleAddress;
            dmcBytesRemaining = dmcSampleLength;
        } else if (dmcControl & 0x80) {
            dmcInterrupt = true;
        }
    }
}

int64_t APU::nextDmcDmaCycle() const {
    if (dmcBytesRemaining <= 0) return INT64_MAX;
    if (dmcStartDelay != 0) return hwCycle + dmcStartDelay;
    if (dmcBufferEmpty) return hwCycle;
    // The buffer empties as the output unit starts its next output cycle:
    // in the APU cycle of the clock that takes dmcBitsRemaining to 0, and
    // the request is there once that cycle has run.
    const int64_t clocks = dmcTimer + int64_t{dmcBitsRemaining - 1} * (timing->dmcRates[dmcControl & 0x0F] / 2);
    return hwCycle + (hwCycle & 1) + 2 * clocks + 1;
}

// One CPU cycle, whole: the frame counter, the timers (those of pulse,
// noise and DMC in an APU cycle), the DMC's fetch while it reads for itself,
// and the sample when one is due.
void APU::hardwareCycle() {
    lengthJustClocked = 0;
    frameIrqJustSet = false;
    if (frameResetDelay != 0 && --frameResetDelay == 0) {
        frameCount = 0;
        frameFiveStep = (hwRegisters[0x17] & 0x80) != 0;
        if (frameFiveStep) {
            hardwareQuarterFrame();
            hardwareHalfFrame();
        }
    } else {
        frameCount = frameCount >= frameWrap(*timing, frameFiveStep) ? 1 : frameCount + 1;
        hardwareFrameStep(frameCount);
    }

    if (triangleTimer == 0) {
        triangleTimer = trianglePeriod;
        if (linearCounter > 0 && lengthCounter[2] > 0) triangleStep = (triangleStep + 1) & 31;
    } else {
        --triangleTimer;
    }
    if ((hwCycle & 1) == 0) {
        for (int p = 0; p < 2; ++p) {
            if (pulseTimer[p] == 0) {
                pulseTimer[p] = pulsePeriod[p];
                pulseStep[p] = (pulseStep[p] - 1) & 7;
            } else {
                --pulseTimer[p];
            }
        }
        if (noiseTimer == 0) {
            noiseTimer = timing->noisePeriods[hwRegisters[0x0E] & 0x0F] / 2 - 1;
            shiftNoise(1, (hwRegisters[0x0E] & 0x80) != 0);
        } else {
            --noiseTimer;
        }
        if (dmcTimer == 0) {
            dmcTimer = timing->dmcRates[dmcControl & 0x0F] / 2 - 1;
            hardwareDmcClock();
        } else {
            --dmcTimer;
        }
    }
    if (dmcStartDelay != 0) --dmcStartDelay;
    if (dmcReadsItself && dmcDmaWanted()) dmcDmaDone(cpu->busRead(dmcCurrentAddress, false));

    if (hwCycle >= sampleDueCycle()) {
        storeHardwareSample();
        nextSampleDue();
    }
    ++hwCycle;
    apuCycles = hwCycle >> 1;
}

// `cycles` cycles in which nothing but the timers count (no frame counter
// step or reset, no DMC clock unless it is idle, no fetch, no sample): all
// at once.
void APU::hardwareSpan(int64_t cycles) {
    lengthJustClocked = 0;
    frameIrqJustSet = false;
    if (frameResetDelay != 0) frameResetDelay = static_cast<uint8_t>(frameResetDelay - cycles);
    frameCount += static_cast<int32_t>(cycles);
    if (dmcStartDelay != 0) dmcStartDelay = static_cast<uint8_t>(dmcStartDelay - cycles);

    const int64_t triangleSteps = divide(triangleTimer, trianglePeriod, cycles);
    if (linearCounter > 0 && lengthCounter[2] > 0)
        triangleStep = static_cast<uint8_t>((triangleStep + triangleSteps) & 31);
    const int64_t clocks = apuCyclesIn(hwCycle, cycles);
    if (clocks > 0) {
        for (int p = 0; p < 2; ++p)
            pulseStep[p] = static_cast<uint8_t>((pulseStep[p] - divide(pulseTimer[p], pulsePeriod[p], clocks)) & 7);
        const int64_t shifts = divide(noiseTimer, timing->noisePeriods[hwRegisters[0x0E] & 0x0F] / 2 - 1, clocks);
        if (shifts > 0) shiftNoise(static_cast<uint32_t>(shifts), (hwRegisters[0x0E] & 0x80) != 0);
        // The DMC: either its timer does not reach 0 in the span, or it is
        // idle (silent, nothing to fetch), when each output clock only
        // shifts and counts its bits.
        const int64_t outputClocks = divide(dmcTimer, timing->dmcRates[dmcControl & 0x0F] / 2 - 1, clocks);
        if (outputClocks > 0) {
            dmcShift = outputClocks >= 8 ? 0 : static_cast<uint8_t>(dmcShift >> outputClocks);
            dmcBitsRemaining = static_cast<int32_t>(((dmcBitsRemaining - 1 - outputClocks) % 8 + 8) % 8 + 1);
        }
    }
    hwCycle += cycles;
    apuCycles = hwCycle >> 1;
}

void APU::runHardware(int64_t cpuCycle) {
    while (hwCycle < cpuCycle) {
        // The cycles from here before the next one that must run whole.
        int64_t plain = cpuCycle - hwCycle;
        const int64_t due = sampleDueCycle() - hwCycle;
        if (due < plain) plain = due;
        int64_t toFrame;
        {
            const HardwareApuTiming& t = *timing;
            const int32_t next = frameCount < t.steps[0] ? t.steps[0]
                : frameCount < t.steps[1]                ? t.steps[1]
                : frameCount < t.steps[2]                ? t.steps[2]
                : frameFiveStep                          ? (frameCount < t.fifthStep ? t.fifthStep : frameCount + 1)
                : frameCount < t.flagFrom                ? t.flagFrom
                                                         : frameCount + 1;
            toFrame = next - frameCount - 1;
            // Until a $4017 write's reset comes, the sequence counts on.
            if (frameResetDelay != 0 && frameResetDelay - 1 < toFrame) toFrame = frameResetDelay - 1;
        }
        if (toFrame < plain) plain = toFrame;
        if (dmcStartDelay != 0 && dmcStartDelay - 1 < plain) plain = dmcStartDelay - 1;
        const bool dmcIdle = dmcSilence && dmcBufferEmpty && dmcBytesRemaining == 0;
        if (!dmcIdle) {
            if (dmcReadsItself && dmcDmaWanted()) plain = 0;
            // The first APU cycle from here at which the DMC's timer is at 0.
            const int64_t clockAt = (hwCycle & 1) + 2 * int64_t{dmcTimer};
            if (clockAt < plain) plain = clockAt;
        }
        if (plain > 0) hardwareSpan(plain);
        else hardwareCycle();
    }
}

}  // namespace NES
