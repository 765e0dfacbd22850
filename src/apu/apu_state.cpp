// The APU's record: every field of its state, once, with its snapshot range,
// for snapshots, the differential compare and the white-box test module
// (see console/snapshot.h).
#include <mutex>

#include "apu/apu.h"
#include "state/state_fields.h"

namespace NES {

void APU::fields(StateFields& io) {
    io.number("apu.apuCycles", apuCycles, int64_t{0}, kMaxCycles);
    io.number("apu.frameCounterBase", frameCounterBase, -kMaxCycles, kMaxCycles);
    io.flag("apu.frameInterrupt", frameInterrupt);
    io.flags("apu.channelEnabled", channelEnabled);
    io.numbers("apu.lengthCounter", lengthCounter);
    for (int p = 0; p < 2; ++p) {
        io.element("apu.pulseOutput", p, pulseOutput[p], int8_t{-15}, int8_t{15});
        io.element("apu.pulseStep", p, pulseStep[p], uint8_t{0}, uint8_t{7});
        // A sweep in add mode carries the period past $7FF (muted, moving on)
        // anywhere in 16 bits, and the timer counts down from it.
        io.element("apu.pulseTimer", p, pulseTimer[p]);
        io.element("apu.pulsePeriod", p, pulsePeriod[p]);
        io.element("apu.sweepDivider", p, sweepDivider[p], uint8_t{0}, uint8_t{7});
        io.flagElement("apu.sweepReload", p, sweepReload[p]);
        io.flagElement("apu.sweepMute", p, sweepMute[p]);
    }
    for (int e = 0; e < 3; ++e) {
        io.flagElement("apu.envelopeStart", e, envelopeStart[e]);
        io.element("apu.envelopeDivider", e, envelopeDivider[e], uint8_t{0}, uint8_t{15});
        io.element("apu.envelopeDecay", e, envelopeDecay[e], uint8_t{0}, uint8_t{15});
    }
    io.number("apu.trianglePeriod", trianglePeriod, uint16_t{0}, uint16_t{0x7FF});
    io.number("apu.triangleTimer", triangleTimer, uint16_t{0}, uint16_t{0x7FF});
    io.number("apu.triangleStep", triangleStep, uint8_t{0}, uint8_t{31});
    io.real("apu.triangleOutput", triangleOutput, -15.0f, 15.0f);
    io.number("apu.linearCounter", linearCounter, uint8_t{0}, uint8_t{127});
    io.flag("apu.linearReload", linearReload);
    io.number("apu.noiseShift", noiseShift, uint16_t{0}, uint16_t{0x7FFF});
    io.number("apu.noiseOutput", noiseOutput, int8_t{0}, int8_t{15});
    io.number("apu.noiseTimer", noiseTimer, 0, 4067);
    io.number("apu.dmcControl", dmcControl);
    io.number("apu.dmcLevel", dmcLevel, 0, 127);
    io.number("apu.dmcDirectLoad", dmcDirectLoad, -1, 127);
    io.number("apu.dmcTimer", dmcTimer, 0, 427);
    io.flag("apu.dmcSilence", dmcSilence);
    io.number("apu.dmcShift", dmcShift);
    io.number("apu.dmcBitsRemaining", dmcBitsRemaining, 0, 8);
    io.number("apu.dmcSampleBuffer", dmcSampleBuffer);
    io.flag("apu.dmcBufferEmpty", dmcBufferEmpty);
    io.number("apu.dmcSampleAddress", dmcSampleAddress);
    io.number("apu.dmcSampleLength", dmcSampleLength, uint16_t{0}, uint16_t{4081});
    io.number("apu.dmcCurrentAddress", dmcCurrentAddress);
    io.number("apu.dmcBytesRemaining", dmcBytesRemaining, 0, 4081);
    if (hardware) {
        // The hardware model's own state (apu/apu.h).
        io.number("apu.hwCycle", hwCycle, int64_t{0}, kMaxCycles);
        io.numbers("apu.hwRegisters", hwRegisters);
        io.number("apu.frameCount", frameCount, 0, 41566);
        io.flag("apu.frameFiveStep", frameFiveStep);
        io.number("apu.frameResetDelay", frameResetDelay, uint8_t{0}, uint8_t{4});
        io.flag("apu.frameIrqJustSet", frameIrqJustSet);
        io.number("apu.lengthJustClocked", lengthJustClocked, uint8_t{0}, uint8_t{15});
        io.flag("apu.dmcInterrupt", dmcInterrupt);
        io.number("apu.dmcStartDelay", dmcStartDelay, uint8_t{0}, uint8_t{3});
        io.real("apu.filterIn", filterIn, -4.0f, 4.0f);
        io.real("apu.filterOut", filterOut, -8.0f, 8.0f);
    }
    // Sample output: the block being filled, and a completed one not yet
    // taken by getAudio. The lock keeps getAudio on another thread out.
    io.number("apu.samplesProduced", samplesProduced, int64_t{0}, kMaxCycles);
    std::unique_lock<std::mutex> hold(bufferLock, std::defer_lock);
    if (io.mode() == StateFields::Mode::Save || io.loading()) hold.lock();
    io.flag("apu.blockReady", blockReady);
    io.picture().block("apu.writeBuffer", writeBuffer, kBlockSamples);
    io.picture().block("apu.completedBlock", completedBlock, kBlockSamples);
    if (io.loading()) {
        // Caches keyed on the counters: computed anew from the loaded ones.
        sequencerCycle = -2;
        nextSampleFor = -1;
    }
    // Set from the console's clock.
    io.setting().number("apu.cyclesPerSecond", cyclesPerSecond);
    io.setting().number("apu.sampleRate", sampleRate);
}

}  // namespace NES
