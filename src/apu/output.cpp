// Sample production: the channel outputs mixed into 44100 Hz signed 16-bit
// samples, published in blocks of 1024.
#include <cstring>

#include "apu/apu.h"

namespace NES {

void APU::produceSample() {
    if (apuCycles < sampleDueCycle()) return;

    const int slot = static_cast<int>(samplesProduced & (kBlockSamples - 1));  // samplesProduced >= 0
    if (slot == 0) {
        std::lock_guard<std::mutex> hold(bufferLock);
        std::memcpy(completedBlock.get(), writeBuffer.get(), kBlockSamples * sizeof(int16_t));
        blockReady = true;
    }

    const int p = (channelEnabled[0] ? pulseOutput[0] : 0) + (channelEnabled[1] ? pulseOutput[1] : 0);
    const double t = channelEnabled[2] ? triangleOutput : 0.0f;
    const int n = channelEnabled[3] ? noiseOutput : 0;
    const int d = channelEnabled[4] ? dmcLevel * 2 - 128 : 0;
    const float a = static_cast<float>(n * 0.00494 + t * 0.00851 + d * 0.00335);
    const float b = static_cast<float>(a + p * 0.00752);
    writeBuffer[slot] = static_cast<int16_t>(b * 32767.0f);
    ++samplesProduced;
    nextSampleDue();
}

}  // namespace NES
