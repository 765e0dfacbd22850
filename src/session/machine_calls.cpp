// The host's calls that read or change the machine: each acts while holding
// it, and keeps the run thread's pacing in step with the cycles it moves.
#include "session/nes_unit.h"

size_t NESUnit::snapshot(uint8_t* out) {
    size_t size = 0;
    withMachine("snapshot", [&] { size = saveSnapshot(out); });
    return size;
}

void NESUnit::restore(const uint8_t* data, size_t size) {
    withMachine("restore", [&] {
        // Everything is checked before the first field is written.
        checkSnapshot(data, size);
        const int64_t before = cpu->cycles;
        loadSnapshot(data, size);
        // The run thread paces by the cycles it has run since start.
        cyclesAtStart += cpu->cycles - before;
    });
}

void NESUnit::reset() {
    withMachine("reset", [&] {
        const int64_t before = cpu->cycles;
        pressReset();
        cyclesAtStart += cpu->cycles - before;
    });
}

int64_t NESUnit::drainAudio(std::vector<int16_t>& out) {
    int64_t lost = 0;
    withMachine("drainAudio", [&] {
        apu->drain(
            [&](const int16_t* first, int64_t firstCount, const int16_t* second, int64_t secondCount) {
                out.assign(first, first + firstCount);
                out.insert(out.end(), second, second + secondCount);
            },
            lost);
    });
    return lost;
}
