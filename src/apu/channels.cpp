// One APU cycle: the frame sequencer and the five channels.
#include "apu/apu.h"
#include "cpu/cpu.h"

namespace NES {

namespace {

// (counter + 1) mod period, without a division in the usual case where the
// counter is below the period.
inline uint32_t advance(uint32_t counter, uint32_t period) {
    const uint32_t next = counter + 1;
    return next < period ? next : next % period;
}

// Register bytes of the envelope channels: pulse 1, pulse 2, noise.
constexpr uint16_t kEnvelopeRegister[3] = {0x4000, 0x4004, 0x400C};
// Length-counter halt bits: pulse 1, pulse 2, triangle, noise.
constexpr uint16_t kHaltRegister[4] = {0x4000, 0x4004, 0x4008, 0x400C};
constexpr uint8_t kHaltBit[4] = {0x20, 0x20, 0x80, 0x20};

}  // namespace

void APU::clockQuarterFrame() {
    const uint8_t* mem = cpu->memory;
    for (int e = 0; e < 3; ++e) {
        const uint8_t r = mem[kEnvelopeRegister[e]];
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

void APU::clockHalfFrame() {
    const uint8_t* mem = cpu->memory;
    for (int c = 0; c < 4; ++c) {
        if (!channelEnabled[c]) lengthCounter[c] = 0;
        else if (lengthCounter[c] > 0 && !(mem[kHaltRegister[c]] & kHaltBit[c])) --lengthCounter[c];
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

void APU::stepApu() {
    const uint8_t* mem = cpu->memory;

    // Frame sequencer.
    const bool fiveStep = (mem[0x4017] & 0x80) != 0;
    const int64_t period = fiveStep ? 18640 : 14916;
    int64_t r;
    if (apuCycles == sequencerCycle + 1 && frameCounterBase == sequencerBase && period == sequencerPeriod) {
        r = sequencerPosition + 1 == period ? 0 : sequencerPosition + 1;  // the usual case: one cycle on
    } else {
        r = (apuCycles - frameCounterBase) % period;
        if (r < 0) r += period;
    }
    sequencerCycle = apuCycles;
    sequencerBase = frameCounterBase;
    sequencerPeriod = period;
    sequencerPosition = r;
    if (r == 3729 || r == 11187) {
        clockQuarterFrame();
    } else if (r == 7458) {
        clockQuarterFrame();
        clockHalfFrame();
    } else if (r == 0) {
        clockQuarterFrame();
        clockHalfFrame();
        // The flag is only ever seen through $4015; it never raises IRQ.
        if (!fiveStep && !(mem[0x4017] & 0x40)) frameInterrupt = true;
    }

    // Pulses.
    for (int p = 0; p < 2; ++p) {
        const uint8_t control = mem[p ? 0x4004 : 0x4000];
        const uint8_t sweep = mem[p ? 0x4005 : 0x4001];
        const uint16_t periodP = pulsePeriod[p];
        if ((sweepMute[p] && (sweep & 0x80)) || periodP < 8 || lengthCounter[p] == 0) {
            pulseOutput[p] = 0;
        } else {
            const int volume = (control & 0x10) ? (control & 0x0F) : envelopeDecay[p];
            pulseOutput[p] = static_cast<int8_t>(dutyTable[control >> 6][pulseStep[p]] ? volume : -volume);
        }
        pulseTimer[p] = static_cast<uint16_t>(advance(pulseTimer[p], periodP + 1u));
        if (pulseTimer[p] == 0) pulseStep[p] = (pulseStep[p] + 1) & 7;
    }

    // Triangle, twice: its timer counts CPU cycles.
    for (int i = 0; i < 2; ++i) {
        if (linearCounter > 0 && lengthCounter[2] > 0 && trianglePeriod >= 2)
            triangleOutput = (triangleSequence[triangleStep] - 7.5f) * 2;
        else
            triangleOutput = 0;
        triangleTimer = static_cast<uint16_t>(advance(triangleTimer, trianglePeriod + 1u));
        if (triangleTimer == 0) triangleStep = (triangleStep + 1) & 31;
    }

    // Noise.
    const uint8_t noiseControl = mem[0x400C];
    if (noiseTimer == 0) {
        const uint16_t s = noiseShift & 0x7FFF;
        const uint16_t feedback = (s ^ (s >> ((mem[0x400E] & 0x80) ? 6 : 1))) & 1;
        noiseShift = static_cast<uint16_t>((s | feedback << 15) >> 1);
    }
    if (lengthCounter[3] > 0 && !(noiseShift & 1))
        noiseOutput = static_cast<int8_t>((noiseControl & 0x10) ? (noiseControl & 0x0F) : envelopeDecay[2]);
    else
        noiseOutput = 0;
    noiseTimer = static_cast<int32_t>(advance(static_cast<uint32_t>(noiseTimer),
                                              static_cast<uint32_t>(noisePeriodTable[mem[0x400E] & 0x0F] / 2)));

    // Delta modulation: fetch.
    if (channelEnabled[4] && dmcBufferEmpty && dmcBytesRemaining != 0) {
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
    // Delta modulation: output unit.
    if (dmcTimer == 0) {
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
    dmcTimer = static_cast<int32_t>(advance(static_cast<uint32_t>(dmcTimer), dmcRateTable[dmcControl & 0x0F] / 2u));

    produceSample();
    ++apuCycles;
}

}  // namespace NES
