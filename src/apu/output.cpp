// The product path's sample production: a sample taken in each APU cycle
// that reaches the next sample's due cycle (worked out from the rates and
// kept from sample to sample; see APU::sampleDueCycle), 44100 per second,
// mixed (apu/apu_rules.h) into signed 16-bit blocks of 1024.
#include "apu/apu.h"
#include "apu/apu_rules.h"

namespace NES {

void APU::produceSample() {
    if (apuCycles < sampleDueCycle()) return;
    storeSample();
    nextSampleDue();
}

}  // namespace NES
