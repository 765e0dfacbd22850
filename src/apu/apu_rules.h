// The APU's rules that act at events rather than on every timer tick: the
// frame sequencer's steps (with the quarter- and half-frame clocks of
// apu/channels.cpp), the channels' outputs and the mixer. One copy, inline,
// for the product path (apu/channels.cpp, apu/output.cpp) and the test
// oracle (reference/apu_cycle.cpp), which keeps its own cycle-by-cycle timer
// stepping and DMC.
#pragma once
#include <cstring>
#include <mutex>

#include "apu/apu.h"
#include "cpu/cpu.h"
#include "platform/compiler.h"

namespace NES {

// The units the frame sequencer clocks, one rule each for both APU models
// (apu/channels.cpp's and apu/hardware_rules.h's clocks), which differ only
// in where the registers are kept and in what they do around these rules.
// The registers below are offsets from $4000.

// The envelope channels' control registers: pulse 1, pulse 2, noise.
constexpr uint8_t kEnvelopeControl[3] = {0x00, 0x04, 0x0C};
// The length counters' halt bits: pulse 1, pulse 2, triangle, noise.
constexpr uint8_t kLengthHaltControl[4] = {0x00, 0x04, 0x08, 0x0C};
constexpr uint8_t kLengthHaltBit[4] = {0x20, 0x20, 0x80, 0x20};

// An envelope at the quarter-frame clock: it restarts at 15 when flagged,
// else its divider counts down from the volume field and, at 0, decays the
// level (looping back to 15 when the halt bit says so).
QUARNEL_FORCE_INLINE void clockEnvelope(bool& start, uint8_t& divider, uint8_t& decay, uint8_t control) {
    if (start) {
        start = false;
        decay = 15;
        divider = control & 0x0F;
    } else if (divider > 0) {
        --divider;
    } else {
        divider = control & 0x0F;
        if (decay > 0) --decay;
        else if (control & 0x20) decay = 15;
    }
}

// The triangle's linear counter at the quarter-frame clock: it reloads
// while flagged, else counts down, and the flag stays only while the
// control bit is set.
QUARNEL_FORCE_INLINE void clockLinearCounter(uint8_t& counter, bool& reload, uint8_t control) {
    if (reload) counter = control & 0x7F;
    else if (counter > 0) --counter;
    if (!(control & 0x80)) reload = false;
}

// A length counter at the half-frame clock: it counts down unless halted
// or at 0. Returns whether it counted.
QUARNEL_FORCE_INLINE bool clockLengthCounter(uint8_t& counter, uint8_t haltControl, int channel) {
    if (counter == 0 || (haltControl & kLengthHaltBit[channel])) return false;
    --counter;
    return true;
}

// A sweep unit's divider at the half-frame clock: reloaded from the
// register's period field when at 0 or flagged, else counted down. Returns
// whether it was at 0: the clock at which an enabled sweep moves the
// pulse's period.
QUARNEL_FORCE_INLINE bool clockSweepDivider(uint8_t& divider, bool& reload, uint8_t sweep) {
    const bool due = divider == 0;
    if (due || reload) {
        divider = (sweep >> 4) & 7;
        reload = false;
    } else {
        --divider;
    }
    return due;
}

// The frame sequencer at position r of its period: the quarter-frame clock
// (envelopes, linear counter) at each step, the half-frame clock (length
// counters, sweeps) at every other, and at the period's end the frame flag
// in 4-step mode unless inhibited. The flag is only ever seen through $4015;
// it never raises IRQ.
QUARNEL_FORCE_INLINE void APU::sequencerStep(int64_t r, bool fiveStep, const uint8_t* mem) {
    if (r == 3729 || r == 11187) {
        clockQuarterFrame();
    } else if (r == 7458) {
        clockQuarterFrame();
        clockHalfFrame();
    } else if (r == 0) {
        clockQuarterFrame();
        clockHalfFrame();
        if (!fiveStep && !(mem[0x4017] & 0x40)) frameInterrupt = true;
    }
}

// A pulse's output for its duty step: silent when the sweep would carry
// the period past $7FF, when the period (pulsePeriod[p], which the caller
// has at hand) is below 8, or when the length counter has run out; else the
// constant volume or the envelope, on the duty's high steps, negated on its
// low ones.
QUARNEL_FORCE_INLINE void APU::updatePulseOutput(int p, uint16_t period, const uint8_t* mem) {
    const uint8_t control = mem[p ? 0x4004 : 0x4000];
    const uint8_t sweep = mem[p ? 0x4005 : 0x4001];
    if ((sweepMute[p] && (sweep & 0x80)) || period < 8 || lengthCounter[p] == 0) {
        pulseOutput[p] = 0;
    } else {
        const int volume = (control & 0x10) ? (control & 0x0F) : envelopeDecay[p];
        pulseOutput[p] = static_cast<int8_t>(dutyTable[control >> 6][pulseStep[p]] ? volume : -volume);
    }
}

// The triangle's output for its sequence step, centred on 0; silent while
// either counter is at 0, and at the ultrasonic periods 0 and 1.
QUARNEL_FORCE_INLINE void APU::updateTriangleOutput() {
    if (linearCounter > 0 && lengthCounter[2] > 0 && trianglePeriod >= 2)
        triangleOutput = (triangleSequence[triangleStep] - 7.5f) * 2;
    else triangleOutput = 0;
}

// The noise's output: the volume or the envelope while bit 0 of the shift
// register is clear and the length counter runs.
QUARNEL_FORCE_INLINE void APU::updateNoiseOutput(const uint8_t* mem) {
    if (lengthCounter[3] > 0 && !(noiseShift & 1)) {
        const uint8_t noiseControl = mem[0x400C];
        noiseOutput = static_cast<int8_t>((noiseControl & 0x10) ? (noiseControl & 0x0F) : envelopeDecay[2]);
    } else {
        noiseOutput = 0;
    }
}

// The mixer: the enabled channels' levels weighted into one signed 16-bit
// sample, in this order of float and double steps on every target.
QUARNEL_FORCE_INLINE int16_t APU::mixedSample() const {
    const int p = (channelEnabled[0] ? pulseOutput[0] : 0) + (channelEnabled[1] ? pulseOutput[1] : 0);
    const double t = channelEnabled[2] ? triangleOutput : 0.0f;
    const int n = channelEnabled[3] ? noiseOutput : 0;
    const int d = channelEnabled[4] ? dmcLevel * 2 - 128 : 0;
    const float a = static_cast<float>(n * 0.00494 + t * 0.00851 + d * 0.00335);
    const float b = static_cast<float>(a + p * 0.00752);
    if (expansionSound != nullptr) return mixedWithExpansion(b);
    return static_cast<int16_t>(b * 32767.0f);
}

// The APU's level with the board's sound chip added at this sample's CPU
// cycle, held to full scale (the APU alone never reaches it).
inline int16_t APU::mixedWithExpansion(float apuLevel) const {
    float level = apuLevel + expansionSound->levelAt(2 * apuCycles);
    if (level > 1.0f) level = 1.0f;
    if (level < -1.0f) level = -1.0f;
    return static_cast<int16_t>(level * 32767.0f);
}

// Stores the next sample; at a block's first slot, the block just filled is
// published for takeBlock first.
QUARNEL_FORCE_INLINE void APU::storeSample() { storeSampleValue(mixedSample()); }

// Stores `sample` as the next sample (the standard mixer's or the hardware
// model's).
QUARNEL_FORCE_INLINE void APU::storeSampleValue(int16_t sample) {
    const int slot = static_cast<int>(samplesProduced & (kBlockSamples - 1));  // samplesProduced >= 0
    if (slot == 0) {
        std::lock_guard<std::mutex> hold(bufferLock);
        std::memcpy(completedBlock.get(), writeBuffer.get(), kBlockSamples * sizeof(int16_t));
        blockReady = true;
    }
    writeBuffer[slot] = sample;
    drainRing[drainHead++ & drainMask] = sample;
    ++samplesProduced;
}

}  // namespace NES
