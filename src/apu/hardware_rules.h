// The hardware model's APU rules, shared by the fast path (apu/hardware.cpp)
// and the one-cycle test oracle (reference/apu_hardware_cycle.cpp): the
// region's tables, what a register write and a $4015 read do in the cycle
// just run, the frame counter's steps, the quarter- and half-frame clocks,
// the DMC's output clock and its byte's arrival, and the mixer. The timers'
// stepping is each path's own.
#pragma once
#include <cstdint>

#include "apu/apu.h"
#include "apu/apu_rules.h"
#include "cpu/cpu.h"

namespace NES {

// What differs between the 2A03 (NTSC) and the 2A07 (PAL): the frame
// counter's steps, in CPU cycles from the cycle its sequence starts, and the
// noise and DMC periods, in CPU cycles.
struct HardwareApuTiming {
    // The frame counter. Both modes: the quarter-frame clocks at steps[0..2]
    // (with the half-frame clock at steps[1]). 4-step mode: the frame flag
    // set at flagFrom .. flagFrom + 2, the quarter- and half-frame clocks at
    // flagFrom + 1, and the sequence starts again at flagFrom + 2 (that
    // cycle is position 0 of the next round). 5-step mode: the quarter- and
    // half-frame clocks at fifthStep, the sequence again at fifthStep + 1.
    int32_t steps[3];
    int32_t flagFrom;
    int32_t fifthStep;
    int16_t noisePeriods[16];
    int16_t dmcRates[16];
    // The position of the frame counter in the CPU cycle before the first
    // one run at power-on and after a reset: as if $4017 had been written
    // 9 cycles before the first instruction, the delay apu_reset's
    // 4017_timing measures on a console fresh from power-off. At power-on
    // the APU starts with the CPU's reset sequence, seven cycles before the
    // first instruction; after a reset it picks up once the sequence is run.
    int32_t powerOnPosition;
};

// The CPU cycles of the reset sequence, from power-on to the first
// instruction.
constexpr int32_t kCpuResetSequenceCycles = 7;

// The NESdev wiki's tables ("APU Frame Counter", "APU Noise", "APU DMC").
constexpr HardwareApuTiming kNtscApuTiming = {
    {7457, 14913, 22371},
    29828,
    37281,
    {4, 8, 16, 32, 64, 96, 128, 160, 202, 254, 380, 508, 762, 1016, 2034, 4068},
    {428, 380, 340, 320, 286, 254, 226, 214, 190, 160, 142, 128, 106, 84, 72, 54},
    8,
};
constexpr HardwareApuTiming kPalApuTiming = {
    {8313, 16627, 24939},
    33252,
    41565,
    {4, 8, 14, 30, 60, 88, 118, 148, 188, 236, 354, 472, 708, 944, 1890, 3778},
    {398, 354, 316, 298, 276, 236, 210, 198, 176, 148, 132, 118, 98, 78, 66, 50},
    8,
};

// The last position of a round of the frame counter's sequence (the next
// cycle is position 1).
inline int32_t frameWrap(const HardwareApuTiming& t, bool fiveStep) {
    return fiveStep ? t.fifthStep + 1 : t.flagFrom + 2;
}

// The pulse duty sequences, in the order the sequencer reads them: its step
// counts down from 0 (0, 7, 6, ... 1).
constexpr uint8_t kHardwareDuty[4][8] = {
    {0, 0, 0, 0, 0, 0, 0, 1},
    {0, 0, 0, 0, 0, 0, 1, 1},
    {0, 0, 0, 0, 1, 1, 1, 1},
    {1, 1, 1, 1, 1, 1, 0, 0},
};

// A $4017 write restarts the sequence (position 0) 2 CPU cycles after a
// write in an APU cycle (even CPU cycles here), 3 after one between APU
// cycles: blargg's frame counter ROMs find the first quarter frame 7459
// cycles after a write in an APU cycle, the flag first seen by a read
// 29831 cycles after it.
constexpr uint8_t kFrameResetDelayInApuCycle = 2;
constexpr uint8_t kFrameResetDelayBetween = 3;
// A $4015 write that starts a sample with the DMC's buffer empty: the DMC
// asks for its first byte so that the CPU halts on the 2nd cycle after a
// write in an APU cycle, the 3rd after one between: always a get cycle, so
// this first fetch takes 3 cycles where the later ones take 4. The counts
// are the cycles run after the write's own before the request stands.
constexpr uint8_t kDmcStartDelayInApuCycle = 1;
constexpr uint8_t kDmcStartDelayBetween = 2;
// The DC-blocking high-pass on the output (about 90 Hz at 44100 Hz,
// the first of the console's output filters).
constexpr float kHighPass = 0.987259f;

// The frame interrupt flag, set unless $4017 inhibits it.
inline void APU::hardwareFrameFlag() {
    if (hwRegisters[0x17] & 0x40) return;
    frameInterrupt = true;
    frameIrqJustSet = true;
}

// What the frame counter does at `position` of its sequence (a position
// that was reached by counting, not by a $4017 reset).
inline void APU::hardwareFrameStep(int32_t position) {
    const HardwareApuTiming& t = *timing;
    if (position == t.steps[0] || position == t.steps[2]) {
        hardwareQuarterFrame();
    } else if (position == t.steps[1]) {
        hardwareQuarterFrame();
        hardwareHalfFrame();
    } else if (frameFiveStep) {
        if (position == t.fifthStep) {
            hardwareQuarterFrame();
            hardwareHalfFrame();
        }
    } else if (position == t.flagFrom || position == t.flagFrom + 2) {
        hardwareFrameFlag();
    } else if (position == t.flagFrom + 1) {
        hardwareQuarterFrame();
        hardwareHalfFrame();
        hardwareFrameFlag();
    }
}

// The quarter-frame clock: the envelopes of pulse 1, pulse 2 and noise, and
// the triangle's linear counter.
inline void APU::hardwareQuarterFrame() {
    for (int e = 0; e < 3; ++e)
        clockEnvelope(envelopeStart[e], envelopeDivider[e], envelopeDecay[e], hwRegisters[kEnvelopeControl[e]]);
    clockLinearCounter(linearCounter, linearReload, hwRegisters[0x08]);
}

// The sweep unit's target period: the period moved by itself shifted right,
// down in negate mode (pulse 1 by one more: it negates in ones' complement).
inline int32_t APU::sweepTarget(int p) const {
    const uint8_t r = hwRegisters[p ? 0x05 : 0x01];
    const int32_t period = pulsePeriod[p];
    const int32_t change = period >> (r & 7);
    if (r & 0x08) return period - change - (p ? 0 : 1);
    return period + change;
}

// A pulse is muted by its sweep unit while its period is below 8 or the
// target lies past $7FF, whether or not the sweep is enabled.
inline bool APU::pulseMuted(int p) const { return pulsePeriod[p] < 8 || sweepTarget(p) > 0x7FF; }

// The half-frame clock: the length counters (unless halted; those that
// count are noted for a length load in the same cycle) and the sweeps (an
// enabled one with a shift moves the period unless the pulse is muted).
inline void APU::hardwareHalfFrame() {
    for (int c = 0; c < 4; ++c) {
        if (clockLengthCounter(lengthCounter[c], hwRegisters[kLengthHaltControl[c]], c))
            lengthJustClocked = static_cast<uint8_t>(lengthJustClocked | (1 << c));
    }
    for (int p = 0; p < 2; ++p) {
        const uint8_t r = hwRegisters[p ? 0x05 : 0x01];
        if (clockSweepDivider(sweepDivider[p], sweepReload[p], r) && (r & 0x80) && (r & 7) != 0 && !pulseMuted(p))
            pulsePeriod[p] = static_cast<uint16_t>(sweepTarget(p));
    }
}

// The DMC output unit's clock: the level moves by 2 as the shift register's
// bit says (while not silent, and within 0-127); after 8 bits a new output
// cycle takes the sample buffer (silent when it is empty).
inline void APU::hardwareDmcClock() {
    if (!dmcSilence) {
        if (dmcShift & 1) {
            if (dmcLevel <= 125) dmcLevel += 2;
        } else if (dmcLevel >= 2) {
            dmcLevel -= 2;
        }
    }
    dmcShift >>= 1;
    if (--dmcBitsRemaining == 0) {
        dmcBitsRemaining = 8;
        if (dmcBufferEmpty) {
            dmcSilence = true;
        } else {
            dmcSilence = false;
            dmcShift = dmcSampleBuffer;
            dmcBufferEmpty = true;
        }
    }
}

// The mixer: the NESdev wiki's non-linear formulas for the pulse pair and
// for triangle, noise and DMC, 0 to about 1. The triangle at the ultrasonic
// periods 0 and 1 is heard as the middle of its steps, as the console's
// output filters leave it.
inline float APU::hardwareLevel() const {
    int pulses = 0;
    for (int p = 0; p < 2; ++p) {
        if (lengthCounter[p] == 0 || pulseMuted(p)) continue;
        const uint8_t control = hwRegisters[p ? 0x04 : 0x00];
        if (!kHardwareDuty[control >> 6][pulseStep[p]]) continue;
        pulses += (control & 0x10) ? (control & 0x0F) : envelopeDecay[p];
    }
    float t = triangleSequence[triangleStep];
    if (trianglePeriod < 2 && linearCounter > 0 && lengthCounter[2] > 0) t = 7.5f;
    int n = 0;
    if (lengthCounter[3] > 0 && !(noiseShift & 1)) {
        const uint8_t control = hwRegisters[0x0C];
        n = (control & 0x10) ? (control & 0x0F) : envelopeDecay[2];
    }
    const float pulseOut = pulses == 0 ? 0.0f : 95.88f / (8128.0f / static_cast<float>(pulses) + 100.0f);
    const float tndSum = t / 8227.0f + static_cast<float>(n) / 12241.0f + static_cast<float>(dmcLevel) / 22638.0f;
    const float tndOut = tndSum <= 0.0f ? 0.0f : 159.79f / (1.0f / tndSum + 100.0f);
    return pulseOut + tndOut;
}

// A sample at the cycle being run: the mix, a board's sound chip added at
// that CPU cycle, through the DC-blocking filter, held to full scale.
inline void APU::storeHardwareSample() {
    float level = hardwareLevel();
    if (expansionSound != nullptr) level += expansionSound->levelAt(hwCycle);
    const float out = kHighPass * (filterOut + level - filterIn);
    filterIn = level;
    filterOut = out;
    float scaled = out * 32767.0f;
    if (scaled > 32767.0f) scaled = 32767.0f;
    if (scaled < -32768.0f) scaled = -32768.0f;
    storeSampleValue(static_cast<int16_t>(scaled));
}

}  // namespace NES
