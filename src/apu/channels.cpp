// The product path's APU runs (APU::run): the cycles up to a target, with
// the timers of the five channels moved on in bulk between the cycles where
// something happens (a sequencer step, a DMC action or fetch, a sample, the
// run's last cycle), which run whole with the rules of apu/apu_rules.h.
// Also the noise register's jumps of many shifts at once.
#include "apu/apu.h"
#include "apu/apu_rules.h"
#include "cpu/cpu.h"

namespace NES {

namespace {

// (counter + 1) mod period, without a division in the usual case where the
// counter is below the period.
inline uint32_t advance(uint32_t counter, uint32_t period) {
    const uint32_t next = counter + 1;
    if (next < period) return next;
    return next == period ? 0 : next % period;
}

// One shift of the noise register: bit 14 takes bit 0 xor bit 1 (bit 6 in
// mode 1). The shift is linear over xor, so eight shifts of any register are
// the xor of eight shifts of its low byte and of its high seven bits.
constexpr uint16_t noiseStep(uint16_t shift, int tap) {
    const uint16_t bits = shift & 0x7FFF;
    return static_cast<uint16_t>((bits | ((bits ^ (bits >> tap)) & 1) << 15) >> 1);
}
struct NoiseJumpTable {
    uint16_t low[2][256], high[2][128];
    constexpr NoiseJumpTable() : low(), high() {
        for (int mode = 0; mode < 2; ++mode) {
            for (int b = 0; b < 256; ++b) {
                uint16_t l = static_cast<uint16_t>(b), h = static_cast<uint16_t>(b << 8);
                for (int i = 0; i < 8; ++i) {
                    l = noiseStep(l, mode ? 6 : 1);
                    h = noiseStep(h, mode ? 6 : 1);
                }
                low[mode][b] = l;
                if (b < 128) high[mode][b] = h;
            }
        }
    }
};
constexpr NoiseJumpTable kNoiseJump;

}  // namespace

// The quarter-frame clock: the envelopes and the triangle's linear counter.
void APU::clockQuarterFrame() {
    const uint8_t* mem = cpu->memory;
    for (int e = 0; e < 3; ++e)
        clockEnvelope(envelopeStart[e], envelopeDivider[e], envelopeDecay[e], mem[0x4000 + kEnvelopeControl[e]]);
    clockLinearCounter(linearCounter, linearReload, mem[0x4008]);
}

// The half-frame clock: the length counters count down unless halted (and
// are held at 0 for disabled channels); each sweep unit works out its
// target period, mutes the channel when the target is out of range, and at
// the end of its divider's count moves the period there when enabled.
void APU::clockHalfFrame() {
    const uint8_t* mem = cpu->memory;
    for (int c = 0; c < 4; ++c) {
        if (!channelEnabled[c]) lengthCounter[c] = 0;
        else clockLengthCounter(lengthCounter[c], mem[0x4000 + kLengthHaltControl[c]], c);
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
        if (clockSweepDivider(sweepDivider[p], sweepReload[p], r) && (r & 0x80)) pulsePeriod[p] = target;
    }
}

void APU::stepApu() { run(apuCycles + 1); }

// Moves a timer that counts 0 .. period - 1 on by `cycles` and returns
// how often it passed 0. Runs are short next to most periods: the division
// is needed only when the timer passes 0 more than once.
inline int64_t advanceMany(uint16_t& timer, uint32_t period, int64_t cycles) {
    int64_t wraps = 0;
    if (timer >= period) {  // the period was lowered under it: one cycle the slow way
        timer = static_cast<uint16_t>(advance(timer, period));
        wraps += timer == 0;
        --cycles;
    }
    const int64_t total = timer + cycles;
    if (total < period) {
        timer = static_cast<uint16_t>(total);
        return wraps;
    }
    if (total < 2 * int64_t{period}) {
        timer = static_cast<uint16_t>(total - period);
        return wraps + 1;
    }
    timer = static_cast<uint16_t>(total % period);
    return wraps + total / period;
}

void APU::shiftNoise(uint32_t count, bool mode1) {
    uint16_t shift = noiseShift;
    const int tap = mode1 ? 6 : 1;
    if (count > 0) {
        // The first shift drops a bit 15 a restored register may carry.
        shift = noiseStep(shift, tap);
        --count;
    }
    for (; count >= 8; count -= 8)
        shift = static_cast<uint16_t>(kNoiseJump.low[mode1][shift & 0xFF] ^ kNoiseJump.high[mode1][shift >> 8]);
    for (; count > 0; --count) shift = noiseStep(shift, tap);
    noiseShift = shift;
}

// One cycle of the pulses, the triangle (two of its timer steps) and the
// noise, with their outputs worked out first when `outputs`.
inline void APU::toneCycle(const uint8_t* mem, bool outputs, int32_t noisePeriod, bool noiseMode1) {
    for (int p = 0; p < 2; ++p) {
        const uint16_t periodP = pulsePeriod[p];
        if (outputs) updatePulseOutput(p, periodP, mem);
        pulseTimer[p] = static_cast<uint16_t>(advance(pulseTimer[p], periodP + 1u));
        if (pulseTimer[p] == 0) pulseStep[p] = (pulseStep[p] + 1) & 7;
    }

    // The triangle's timer counts CPU cycles; the second half's output is
    // the one kept.
    triangleTimer = static_cast<uint16_t>(advance(triangleTimer, trianglePeriod + 1u));
    if (triangleTimer == 0) triangleStep = (triangleStep + 1) & 31;
    if (outputs) updateTriangleOutput();
    triangleTimer = static_cast<uint16_t>(advance(triangleTimer, trianglePeriod + 1u));
    if (triangleTimer == 0) triangleStep = (triangleStep + 1) & 31;

    if (noiseTimer == 0) noiseShift = noiseStep(noiseShift, noiseMode1 ? 6 : 1);
    if (outputs) updateNoiseOutput(mem);
    noiseTimer = static_cast<int32_t>(advance(static_cast<uint32_t>(noiseTimer), static_cast<uint32_t>(noisePeriod)));
}

void APU::run(int64_t until) {
    if (apuCycles >= until) return;
    const uint8_t* mem = cpu->memory;
    // The registers stay as they are for the whole run: the bus brings the
    // APU up to date before it writes one, and a DMC fetch only reads.
    const bool fiveStep = (mem[0x4017] & 0x80) != 0;
    const int64_t period = fiveStep ? 18640 : 14916;
    const int32_t dmcPeriod = dmcRateTable[dmcControl & 0x0F] / 2;
    const int32_t noisePeriod = noisePeriodTable[mem[0x400E] & 0x0F] / 2;
    const bool noiseMode1 = (mem[0x400E] & 0x80) != 0;
    // The frame sequencer's position in its period at cycle apuCycles.
    int64_t r;
    if (apuCycles == sequencerCycle + 1 && frameCounterBase == sequencerBase && period == sequencerPeriod) {
        r = sequencerPosition + 1 == period ? 0 : sequencerPosition + 1;  // the usual case: on from the last run
    } else {
        r = (apuCycles - frameCounterBase) % period;
        if (r < 0) r += period;
    }
    while (apuCycles < until) {
        const int64_t due = sampleDueCycle();
        const bool dmcIdle = dmcSilence && dmcDirectLoad == -1;
        const bool dmcFetch = channelEnabled[4] && dmcBufferEmpty && dmcBytesRemaining != 0;

        // Cycles from here in which only timers count: before the next cycle
        // that works out the outputs (a sample's, or the run's last), the
        // next sequencer step and the next DMC action. They are moved on all
        // at once. When the output cycle comes first and does nothing else,
        // it follows them in the same pass.
        int64_t toOutputs = until - 1 - apuCycles;
        if (due - apuCycles < toOutputs) toOutputs = due - apuCycles;
        int64_t toEvent;  // cycles to the next sequencer step or DMC action
        if (r == 0 || r == 3729 || r == 7458 || r == 11187) {
            toEvent = 0;
        } else {
            toEvent = (r < 3729 ? 3729 : r < 7458 ? 7458 : r < 11187 ? 11187 : period) - r;
        }
        // The DMC output unit acts in the cycle that starts with its timer
        // at 0, unless it is silent with no direct load waiting.
        if (dmcTimer >= dmcPeriod || (!dmcIdle && dmcTimer == 0)) toEvent = 0;
        else if (!dmcIdle && dmcPeriod - dmcTimer < toEvent) toEvent = dmcPeriod - dmcTimer;
        if (noiseTimer >= noisePeriod || dmcFetch) toEvent = 0;  // a lowered period, a fetch due
        const bool lightOutputs = toOutputs < toEvent;
        const int64_t plain = lightOutputs ? toOutputs : toEvent;
        if (plain > 0) {
            for (int p = 0; p < 2; ++p)
                pulseStep[p] =
                    static_cast<uint8_t>((pulseStep[p] + advanceMany(pulseTimer[p], pulsePeriod[p] + 1u, plain)) & 7);
            triangleStep =
                static_cast<uint8_t>((triangleStep + advanceMany(triangleTimer, trianglePeriod + 1u, 2 * plain)) & 31);
            // The noise shifts in each cycle that starts with its timer at 0:
            // once per multiple of its period in [noiseTimer, noiseTimer + plain).
            const int64_t noiseTotal = noiseTimer + plain;
            const int64_t noiseWraps = noiseTotal / noisePeriod, noiseLeft = noiseTotal % noisePeriod;
            shiftNoise(static_cast<uint32_t>(noiseWraps + (noiseLeft != 0) - (noiseTimer != 0)), noiseMode1);
            noiseTimer = static_cast<int32_t>(noiseLeft);
            const int64_t dmcTotal = dmcTimer + plain;
            dmcTimer = static_cast<int32_t>(dmcTotal < dmcPeriod ? dmcTotal : dmcTotal % dmcPeriod);
            apuCycles += plain;
            r += plain;
            if (r == period) r = 0;
        }
        if (lightOutputs) {
            // The output cycle: no sequencer step, no DMC action or fetch.
            toneCycle(mem, true, noisePeriod, noiseMode1);
            dmcTimer = static_cast<int32_t>(advance(static_cast<uint32_t>(dmcTimer), static_cast<uint32_t>(dmcPeriod)));
            if (apuCycles >= due) produceSample();
            ++apuCycles;
            if (++r == period) r = 0;
            continue;
        }
        if (plain > 0) continue;

        // One whole cycle. The channel outputs matter only to a sample and
        // as the state left behind: they are worked out in the cycles that
        // take a sample and in the last cycle of the run.
        const bool sampleDue = apuCycles >= due;
        const bool outputs = sampleDue || apuCycles + 1 == until;

        sequencerStep(r, fiveStep, mem);
        toneCycle(mem, outputs, noisePeriod, noiseMode1);
        // Delta modulation: fetch. (Kept here rather than in apu_rules.h:
        // as a shared inline function it cost the run loop instructions.)
        if (dmcFetch) {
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
        dmcTimer = static_cast<int32_t>(advance(static_cast<uint32_t>(dmcTimer), static_cast<uint32_t>(dmcPeriod)));

        if (sampleDue) produceSample();
        ++apuCycles;
        if (++r == period) r = 0;
    }
    // Where the next run goes on from.
    sequencerCycle = apuCycles - 1;
    sequencerBase = frameCounterBase;
    sequencerPeriod = period;
    sequencerPosition = r == 0 ? period - 1 : r - 1;
}

}  // namespace NES
