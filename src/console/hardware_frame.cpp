// The hardware model's stepping: one instruction, or instructions until a
// frame begins or the CPU reaches a cycle, with every bus cycle timed as the
// hardware times it (console/hardware_timing.h).
#include "console/console.h"
#include "console/timing.h"

namespace NES {

// Until the hardware policy has its own interpreter, the hardware model
// steps as the standard one does.
void Console::stepHardware() {
    advance();
    LazyTiming::settle(*cpu);
}

bool Console::runSliceHardware(int64_t until) {
    const uint64_t frame = ppu->frameCount;
    do {
        advance();
    } while (ppu->frameCount == frame && cpu->cycles < until);
    LazyTiming::settle(*cpu);
    return ppu->frameCount != frame;
}

}  // namespace NES
