// Test oracle, built only into the test module: the APU one cycle at a time,
// its timers stepped in the plainest form (the sequencer position and every
// timer worked out with a remainder, the sample due computed from the
// counters each cycle) and its own DMC reader and output unit. What happens
// at a sequencer step, the channels' outputs and the mixer are the product's
// own rules (apu/apu_rules.h); the fast path in apu/ must leave the same
// state.
#include "apu/apu.h"
#include "apu/apu_rules.h"
#include "cpu/cpu.h"
#include "reference/reference.h"

namespace NES {
namespace reference {

void apuCycle(APU& a) {
    const uint8_t* mem = a.cpu->memory;

    const bool fiveStep = (mem[0x4017] & 0x80) != 0;
    const int64_t period = fiveStep ? 18640 : 14916;
    int64_t r = (a.apuCycles - a.frameCounterBase) % period;
    if (r < 0) r += period;
    a.sequencerStep(r, fiveStep, mem);

    for (int p = 0; p < 2; ++p) {
        a.updatePulseOutput(p, a.pulsePeriod[p], mem);
        a.pulseTimer[p] = static_cast<uint16_t>((a.pulseTimer[p] + 1) % (a.pulsePeriod[p] + 1));
        if (a.pulseTimer[p] == 0) a.pulseStep[p] = (a.pulseStep[p] + 1) % 8;
    }

    // The triangle's timer counts CPU cycles: two steps per APU cycle.
    for (int half = 0; half < 2; ++half) {
        a.updateTriangleOutput();
        a.triangleTimer = static_cast<uint16_t>((a.triangleTimer + 1) % (a.trianglePeriod + 1));
        if (a.triangleTimer == 0) a.triangleStep = (a.triangleStep + 1) % 32;
    }

    // The noise shifts in each cycle that starts with its timer at 0: bit 14
    // takes bit 0 xor bit 1 (bit 6 in mode 1).
    if (a.noiseTimer == 0) {
        const uint16_t s = a.noiseShift & 0x7FFF;
        const uint16_t feedback = (s ^ (s >> ((mem[0x400E] & 0x80) ? 6 : 1))) & 1;
        a.noiseShift = static_cast<uint16_t>((s | feedback << 15) >> 1);
    }
    a.updateNoiseOutput(mem);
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

    // A sample is due while fewer have been taken than sampleRate x
    // apuCycles / cyclesPerSecond.
    if (a.samplesProduced < int64_t{a.sampleRate} * a.apuCycles / a.cyclesPerSecond) a.storeSample();
    a.apuCycles += 1;
}

}  // namespace reference
}  // namespace NES
