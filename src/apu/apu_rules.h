// The APU's rules that act at events rather than on every timer tick: the
// quarter- and half-frame clocks and the sequencer steps that give them, the
// channels' output levels, the DMC's reader and output unit, and the
// mixer. One copy, inline, for the product path (apu/channels.cpp,
// apu/output.cpp, apu/apu.cpp) and the test oracle (reference/apu_cycle.cpp),
// which keeps only its own cycle-by-cycle timer stepping.
#pragma once
#include <cstring>
#include <mutex>

#include "apu/apu.h"
#include "cpu/cpu.h"

namespace NES {

namespace apu_rules {
// Register bytes of the envelope channels: pulse 1, pulse 2, noise.
constexpr uint16_t kEnvelopeRegister[3] = {0x4000, 0x4004, 0x400C};
// Length-counter halt bits: pulse 1, pulse 2, triangle, noise.
constexpr uint16_t kHaltRegister[4] = {0x4000, 0x4004, 0x4008, 0x400C};
constexpr uint8_t kHaltBit[4] = {0x20, 0x20, 0x80, 0x20};
}  // namespace apu_rules

// The quarter-frame clock: each envelope restarts at 15 when flagged, else
// its divider counts down from the volume field and, at 0, decays the level
// (looping back to 15 when the halt bit says so); the triangle's linear
// counter reloads while flagged, else counts down, and the flag stays only
// while the control bit is set.
inline void APU::clockQuarterFrame() {
    const uint8_t* mem = cpu->memory;
    for (int e = 0; e < 3; ++e) {
        const uint8_t r = mem[apu_rules::kEnvelopeRegister[e]];
        if (envelopeStart[e]) {
            envelopeStart[e] = false;
            envelopeDecay[e] = 15;
            envelopeDivider[e] = r & 0x0F;
        } else if (envelopeDivider[e] > 0) {
            --envelopeDivider[e];
        } else {
            envelopeDivider[e] = r & 0x0F;
            if (envelopeDecay[e] > 0) --envelopeDecay[e];
            else if (r & 0x20) envelopeDecay[e] = 15;
        }
    }
    if (linearReload) linearCounter = mem[0x4008] & 0x7F;
    else if (linearCounter > 0) --linearCounter;
    if (!(mem[0x4008] & 0x80)) linearReload = false;
}

// The half-frame clock: the length counters count down unless halted (and
// are held at 0 for disabled channels); each sweep unit works out its
// target period, mutes the channel when the target is out of range, and at
// the end of its divider's count moves the period there when enabled.
inline void APU::clockHalfFrame() {
    const uint8_t* mem = cpu->memory;
    for (int c = 0; c < 4; ++c) {
        if (!channelEnabled[c]) lengthCounter[c] = 0;
        else if (lengthCounter[c] > 0 && !(mem[apu_rules::kHaltRegister[c]] & apu_rules::kHaltBit[c]))
            --lengthCounter[c];
    }
    for (int p = 0; p < 2; ++p) {
        const uint8_t r = mem[p ? 0x4005 : 0x4001];
        const uint16_t period = pulsePeriod[p];
        const uint16_t change = period >> (r & 7);
        uint16_t sum = static_cast<uint16_t>(period + change);
        // The two pulses negate differently: pulse 2 subtracts one more.
        if (r & 0x08) sum = static_cast<uint16_t>(period - change - (p ? 1 : 0));
        const int16_t signedTarget = static_cast<int16_t>(sum);
        const uint16_t target = signedTarget < 0 ? 0 : static_cast<uint16_t>(signedTarget);
        sweepMute[p] = period < 8 || target > 0x7FF;
        if (sweepDivider[p] == 0) {
            if (r & 0x80) pulsePeriod[p] = target;
            sweepDivider[p] = (r >> 4) & 7;
            sweepReload[p] = false;
        } else if (sweepReload[p]) {
            sweepDivider[p] = (r >> 4) & 7;
            sweepReload[p] = false;
        } else {
            --sweepDivider[p];
        }
    }
}

// The frame sequencer at position r of its period: the quarter-frame clock
// (envelopes, linear counter) at each step, the half-frame clock (length
// counters, sweeps) at every other, and at the period's end the frame flag
// in 4-step mode unless inhibited. The flag is only ever seen through $4015;
// it never raises IRQ.
inline void APU::sequencerStep(int64_t r, bool fiveStep, const uint8_t* mem) {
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

// A pulse's level for its duty step: silent when the sweep would carry the
// period past $7FF, when the period is below 8, or when the length counter
// has run out; else the constant volume or the envelope, on the duty's high
// steps, negated on its low ones.
inline int8_t APU::pulseLevel(int p, const uint8_t* mem) const {
    const uint8_t control = mem[p ? 0x4004 : 0x4000];
    const uint8_t sweep = mem[p ? 0x4005 : 0x4001];
    if ((sweepMute[p] && (sweep & 0x80)) || pulsePeriod[p] < 8 || lengthCounter[p] == 0) return 0;
    const int volume = (control & 0x10) ? (control & 0x0F) : envelopeDecay[p];
    return static_cast<int8_t>(dutyTable[control >> 6][pulseStep[p]] ? volume : -volume);
}

// The triangle's level for its sequence step, centred on 0; silent while
// either counter is at 0, and at the ultrasonic periods 0 and 1.
inline float APU::triangleLevel() const {
    if (linearCounter > 0 && lengthCounter[2] > 0 && trianglePeriod >= 2)
        return (triangleSequence[triangleStep] - 7.5f) * 2;
    return 0;
}

// The noise's level: the volume or the envelope while bit 0 of the shift
// register is clear and the length counter runs.
inline int8_t APU::noiseLevel(const uint8_t* mem) const {
    if (lengthCounter[3] == 0 || (noiseShift & 1)) return 0;
    const uint8_t noiseControl = mem[0x400C];
    return static_cast<int8_t>((noiseControl & 0x10) ? (noiseControl & 0x0F) : envelopeDecay[2]);
}

// The DMC reader: wants a byte while the channel is on, its buffer empty
// and bytes remain.
inline bool APU::dmcWantsByte() const { return channelEnabled[4] && dmcBufferEmpty && dmcBytesRemaining != 0; }

// Reads the next sample byte into the buffer (and straight on into the
// shift register), wrapping from $FFFF to $8000; after the last byte,
// starts over when looping, else raises IRQ when enabled.
inline void APU::dmcReadByte() {
    dmcSampleBuffer = cpu->busRead(dmcCurrentAddress, false);
    dmcCurrentAddress = dmcCurrentAddress == 0xFFFF ? 0x8000 : static_cast<uint16_t>(dmcCurrentAddress + 1);
    if (--dmcBytesRemaining == 0) {
        if (dmcControl & 0x40) {
            dmcCurrentAddress = dmcSampleAddress;
            dmcBytesRemaining = dmcSampleLength;
        } else if (dmcControl & 0x80) {
            cpu->irqPending = 1;
        }
    }
    dmcShift = dmcSampleBuffer;
    dmcBitsRemaining = 8;
    dmcSilence = false;
    dmcBufferEmpty = false;
}

// The DMC output unit, in a cycle that starts with its timer at 0: a
// waiting $4011 load, else one bit of the shift register moving the level
// by 2 within 0-127; after 8 bits, silence (at level 64) when the buffer is
// empty, else the buffer is taken.
inline void APU::dmcOutputClock() {
    if (dmcDirectLoad != -1) {
        dmcLevel = dmcDirectLoad;
        dmcDirectLoad = -1;
    } else if (!dmcSilence) {
        if (dmcShift & 1) {
            if (dmcLevel + 2 <= 127) dmcLevel += 2;
        } else {
            if (dmcLevel - 2 >= 0) dmcLevel -= 2;
        }
        dmcShift >>= 1;
        if (--dmcBitsRemaining == 0) {
            dmcBitsRemaining = 8;
            if (dmcBufferEmpty) {
                dmcSilence = true;
                dmcLevel = 64;
            } else {
                dmcSilence = false;
                dmcBufferEmpty = true;
            }
        }
    }
}

// The mixer: the enabled channels' levels weighted into one signed 16-bit
// sample, in this order of float and double steps on every target.
inline int16_t APU::mixedSample() const {
    const int p = (channelEnabled[0] ? pulseOutput[0] : 0) + (channelEnabled[1] ? pulseOutput[1] : 0);
    const double t = channelEnabled[2] ? triangleOutput : 0.0f;
    const int n = channelEnabled[3] ? noiseOutput : 0;
    const int d = channelEnabled[4] ? dmcLevel * 2 - 128 : 0;
    const float a = static_cast<float>(n * 0.00494 + t * 0.00851 + d * 0.00335);
    const float b = static_cast<float>(a + p * 0.00752);
    return static_cast<int16_t>(b * 32767.0f);
}

// Stores the next sample; at a block's first slot, the block just filled is
// published for takeBlock first.
inline void APU::storeSample() {
    const int slot = static_cast<int>(samplesProduced & (kBlockSamples - 1));  // samplesProduced >= 0
    if (slot == 0) {
        std::lock_guard<std::mutex> hold(bufferLock);
        std::memcpy(completedBlock.get(), writeBuffer.get(), kBlockSamples * sizeof(int16_t));
        blockReady = true;
    }
    writeBuffer[slot] = mixedSample();
    ++samplesProduced;
}

}  // namespace NES
