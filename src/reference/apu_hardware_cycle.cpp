// Test oracle, built only into the test module: the hardware model's APU one
// CPU cycle at a time, with no spans and no caches: the frame counter
// counted cycle by cycle, every timer stepped in its plainest form, the
// sample due worked out from the counters each cycle. What the frame
// counter does at a position, the clocks, the DMC's output clock, register
// writes and the mixer are the product's rules (apu/hardware_rules.h); the
// fast path in apu/hardware.cpp must leave the same state.
#include "apu/apu.h"
#include "apu/hardware_rules.h"
#include "cpu/cpu.h"
#include "reference/reference.h"

namespace NES {
namespace reference {

void apuHardwareCycle(APU& a) {
    const HardwareApuTiming& t = *a.timing;
    a.lengthJustClocked = 0;
    a.frameIrqJustSet = false;

    // The frame counter: a pending $4017 write counts down to its reset;
    // until it comes the sequence goes on in the mode in force.
    bool reset = false;
    if (a.frameResetDelay > 0) {
        a.frameResetDelay = static_cast<uint8_t>(a.frameResetDelay - 1);
        reset = a.frameResetDelay == 0;
    }
    if (reset) {
        a.frameCount = 0;
        a.frameFiveStep = (a.hwRegisters[0x17] & 0x80) != 0;
        if (a.frameFiveStep) {
            a.hardwareQuarterFrame();
            a.hardwareHalfFrame();
        }
    } else {
        const int32_t last = a.frameFiveStep ? t.fifthStep + 1 : t.flagFrom + 2;
        if (a.frameCount >= last) a.frameCount = 1;
        else a.frameCount = a.frameCount + 1;
        a.hardwareFrameStep(a.frameCount);
    }

    // The triangle's timer, every CPU cycle; its sequencer moves only while
    // both its counters run.
    if (a.triangleTimer == 0) {
        a.triangleTimer = a.trianglePeriod;
        if (a.linearCounter != 0 && a.lengthCounter[2] != 0) a.triangleStep = (a.triangleStep + 1) % 32;
    } else {
        a.triangleTimer = static_cast<uint16_t>(a.triangleTimer - 1);
    }

    // Pulse, noise and DMC timers, in APU cycles (the even CPU cycles).
    if (a.hwCycle % 2 == 0) {
        for (int p = 0; p < 2; ++p) {
            if (a.pulseTimer[p] == 0) {
                a.pulseTimer[p] = a.pulsePeriod[p];
                a.pulseStep[p] = static_cast<uint8_t>((a.pulseStep[p] + 7) % 8);
            } else {
                a.pulseTimer[p] = static_cast<uint16_t>(a.pulseTimer[p] - 1);
            }
        }
        if (a.noiseTimer == 0) {
            a.noiseTimer = t.noisePeriods[a.hwRegisters[0x0E] & 0x0F] / 2 - 1;
            // Bit 14 takes bit 0 xor bit 1 (bit 6 in mode 1).
            const uint16_t s = a.noiseShift & 0x7FFF;
            const int tap = (a.hwRegisters[0x0E] & 0x80) ? 6 : 1;
            const uint16_t feedback = (s ^ (s >> tap)) & 1;
            a.noiseShift = static_cast<uint16_t>((s >> 1) | (feedback << 14));
        } else {
            a.noiseTimer -= 1;
        }
        if (a.dmcTimer == 0) {
            a.dmcTimer = t.dmcRates[a.dmcControl & 0x0F] / 2 - 1;
            a.hardwareDmcClock();
        } else {
            a.dmcTimer -= 1;
        }
    }
    if (a.dmcStartDelay > 0) a.dmcStartDelay = static_cast<uint8_t>(a.dmcStartDelay - 1);
    if (a.dmcReadsItself && a.dmcBufferEmpty && a.dmcBytesRemaining > 0 && a.dmcStartDelay == 0)
        a.dmcDmaDone(a.cpu->busRead(a.dmcCurrentAddress, false));

    // A sample is due while fewer have been taken than sampleRate x cycle /
    // cyclesPerSecond.
    if (a.samplesProduced < int64_t{a.sampleRate} * a.hwCycle / a.cyclesPerSecond) {
        a.storeHardwareSample();
        // The fast path's cached due cycle is no concern of the oracle's.
    }
    a.hwCycle += 1;
    a.apuCycles = a.hwCycle / 2;
}

}  // namespace reference
}  // namespace NES
