// The APU one cycle at a time, in the plainest form: the sequencer position
// and every timer worked out with a remainder, the sample due computed from
// the counters each cycle. The fast path in apu/ must leave the same state.
#include <cstring>
#include <mutex>

#include "apu/apu.h"
#include "cpu/cpu.h"
#include "reference/reference.h"

namespace NES {
namespace reference {

namespace {

const uint16_t kEnvelopeRegister[3] = {0x4000, 0x4004, 0x400C};
const uint16_t kHaltRegister[4] = {0x4000, 0x4004, 0x4008, 0x400C};
const uint8_t kHaltBit[4] = {0x20, 0x20, 0x80, 0x20};

void quarterFrame(APU& a) {
    const uint8_t* mem = a.cpu->memory;
    for (int e = 0; e < 3; ++e) {
        const uint8_t r = mem[kEnvelopeRegister[e]];
        if (a.envelopeStart[e]) {
            a.envelopeStart[e] = false;
            a.envelopeDecay[e] = 15;
            a.envelopeDivider[e] = r & 0x0F;
        } else if (a.envelopeDivider[e] > 0) {
            a.envelopeDivider[e] -= 1;
        } else {
            a.envelopeDivider[e] = r & 0x0F;
            if (a.envelopeDecay[e] > 0) a.envelopeDecay[e] -= 1;
            else if (r & 0x20) a.envelopeDecay[e] = 15;
        }
    }
    if (a.linearReload) a.linearCounter = mem[0x4008] & 0x7F;
    else if (a.linearCounter > 0) a.linearCounter -= 1;
    if (!(mem[0x4008] & 0x80)) a.linearReload = false;
}

void halfFrame(APU& a) {
    const uint8_t* mem = a.cpu->memory;
    for (int c = 0; c < 4; ++c) {
        if (!a.channelEnabled[c]) a.lengthCounter[c] = 0;
        else if (a.lengthCounter[c] > 0 && !(mem[kHaltRegister[c]] & kHaltBit[c])) a.lengthCounter[c] -= 1;
    }
    for (int p = 0; p < 2; ++p) {
        const uint8_t r = mem[p ? 0x4005 : 0x4001];
        const int period = a.pulsePeriod[p];
        const int change = period >> (r & 7);
        int target = (r & 0x08) ? period - change - p : period + change;
        target = static_cast<int16_t>(static_cast<uint16_t>(target));  // 16-bit arithmetic
        if (target < 0) target = 0;
        a.sweepMute[p] = period < 8 || target > 0x7FF;
        if (a.sweepDivider[p] == 0) {
            if (r & 0x80) a.pulsePeriod[p] = static_cast<uint16_t>(target);
            a.sweepDivider[p] = (r >> 4) & 7;
            a.sweepReload[p] = false;
        } else if (a.sweepReload[p]) {
            a.sweepDivider[p] = (r >> 4) & 7;
            a.sweepReload[p] = false;
        } else {
            a.sweepDivider[p] -= 1;
        }
    }
}

void sample(APU& a) {
    const int64_t target = int64_t{a.sampleRate} * a.apuCycles / a.cyclesPerSecond;
    if (a.samplesProduced >= target) return;
    if (a.samplesProduced % kBlockSamples == 0) {
        std::lock_guard<std::mutex> hold(a.bufferLock);
        std::memcpy(a.completedBlock.get(), a.writeBuffer.get(), kBlockSamples * sizeof(int16_t));
        a.blockReady = true;
    }
    const int p = (a.channelEnabled[0] ? a.pulseOutput[0] : 0) + (a.channelEnabled[1] ? a.pulseOutput[1] : 0);
    const double t = a.channelEnabled[2] ? a.triangleOutput : 0.0f;
    const int n = a.channelEnabled[3] ? a.noiseOutput : 0;
    const int d = a.channelEnabled[4] ? a.dmcLevel * 2 - 128 : 0;
    const float mixed = static_cast<float>(n * 0.00494 + t * 0.00851 + d * 0.00335);
    const float withPulses = static_cast<float>(mixed + p * 0.00752);
    a.writeBuffer[a.samplesProduced % kBlockSamples] = static_cast<int16_t>(withPulses * 32767.0f);
    a.samplesProduced += 1;
}

}  // namespace

void apuCycle(APU& a) {
    const uint8_t* mem = a.cpu->memory;

    const bool fiveStep = (mem[0x4017] & 0x80) != 0;
    const int64_t period = fiveStep ? 18640 : 14916;
    int64_t r = (a.apuCycles - a.frameCounterBase) % period;
    if (r < 0) r += period;
    if (r == 3729 || r == 11187) {
        quarterFrame(a);
    } else if (r == 7458) {
        quarterFrame(a);
        halfFrame(a);
    } else if (r == 0) {
        quarterFrame(a);
        halfFrame(a);
        if (!fiveStep && !(mem[0x4017] & 0x40)) a.frameInterrupt = true;
    }

    for (int p = 0; p < 2; ++p) {
        const uint8_t control = mem[p ? 0x4004 : 0x4000];
        const uint8_t sweep = mem[p ? 0x4005 : 0x4001];
        if ((a.sweepMute[p] && (sweep & 0x80)) || a.pulsePeriod[p] < 8 || a.lengthCounter[p] == 0) {
            a.pulseOutput[p] = 0;
        } else {
            const int volume = (control & 0x10) ? (control & 0x0F) : a.envelopeDecay[p];
            a.pulseOutput[p] = static_cast<int8_t>(APU::dutyTable[control >> 6][a.pulseStep[p]] ? volume : -volume);
        }
        a.pulseTimer[p] = static_cast<uint16_t>((a.pulseTimer[p] + 1) % (a.pulsePeriod[p] + 1));
        if (a.pulseTimer[p] == 0) a.pulseStep[p] = (a.pulseStep[p] + 1) % 8;
    }

    for (int half = 0; half < 2; ++half) {
        if (a.linearCounter > 0 && a.lengthCounter[2] > 0 && a.trianglePeriod >= 2)
            a.triangleOutput = (APU::triangleSequence[a.triangleStep] - 7.5f) * 2;
        else
            a.triangleOutput = 0;
        a.triangleTimer = static_cast<uint16_t>((a.triangleTimer + 1) % (a.trianglePeriod + 1));
        if (a.triangleTimer == 0) a.triangleStep = (a.triangleStep + 1) % 32;
    }

    const uint8_t noiseControl = mem[0x400C];
    if (a.noiseTimer == 0) {
        const uint16_t s = a.noiseShift & 0x7FFF;
        const uint16_t feedback = (s ^ (s >> ((mem[0x400E] & 0x80) ? 6 : 1))) & 1;
        a.noiseShift = static_cast<uint16_t>((s | feedback << 15) >> 1);
    }
    if (a.lengthCounter[3] > 0 && !(a.noiseShift & 1))
        a.noiseOutput = static_cast<int8_t>((noiseControl & 0x10) ? (noiseControl & 0x0F) : a.envelopeDecay[2]);
    else
        a.noiseOutput = 0;
    a.noiseTimer = (a.noiseTimer + 1) % (APU::noisePeriodTable[mem[0x400E] & 0x0F] / 2);

    if (a.channelEnabled[4] && a.dmcBufferEmpty && a.dmcBytesRemaining != 0) {
        a.dmcSampleBuffer = a.cpu->busRead(a.dmcCurrentAddress, false);
        a.dmcCurrentAddress = a.dmcCurrentAddress == 0xFFFF ? 0x8000 : static_cast<uint16_t>(a.dmcCurrentAddress + 1);
        a.dmcBytesRemaining -= 1;
        if (a.dmcBytesRemaining == 0) {
            if (a.dmcControl & 0x40) {
                a.dmcCurrentAddress = a.dmcSampleAddress;
                a.dmcBytesRemaining = a.dmcSampleLength;
            } else if (a.dmcControl & 0x80) {
                a.cpu->irqPending = 1;
            }
        }
        a.dmcShift = a.dmcSampleBuffer;
        a.dmcBitsRemaining = 8;
        a.dmcSilence = false;
        a.dmcBufferEmpty = false;
    }
    if (a.dmcTimer == 0) {
        if (a.dmcDirectLoad != -1) {
            a.dmcLevel = a.dmcDirectLoad;
            a.dmcDirectLoad = -1;
        } else if (!a.dmcSilence) {
            if (a.dmcShift & 1) {
                if (a.dmcLevel + 2 <= 127) a.dmcLevel += 2;
            } else {
                if (a.dmcLevel - 2 >= 0) a.dmcLevel -= 2;
            }
            a.dmcShift >>= 1;
            a.dmcBitsRemaining -= 1;
            if (a.dmcBitsRemaining == 0) {
                a.dmcBitsRemaining = 8;
                if (a.dmcBufferEmpty) {
                    a.dmcSilence = true;
                    a.dmcLevel = 64;
                } else {
                    a.dmcSilence = false;
                    a.dmcBufferEmpty = true;
                }
            }
        }
    }
    a.dmcTimer = (a.dmcTimer + 1) % (APU::dmcRateTable[a.dmcControl & 0x0F] / 2);

    sample(a);
    a.apuCycles += 1;
}

}  // namespace reference
}  // namespace NES
