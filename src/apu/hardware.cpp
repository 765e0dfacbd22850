// The hardware model's APU. For now it runs as the standard APU does: its
// cycle-exact model replaces these.
#include <climits>
#include <cstdint>

#include "apu/apu.h"

namespace NES {

void APU::runHardware(int64_t cpuCycle) {
    if (2 * apuCycles < cpuCycle) run((cpuCycle + 1) / 2);
}

uint8_t APU::hardwareReadStatus() { return readStatus(); }

void APU::hardwareWrite(uint16_t address, uint8_t value) { writeRegister(address, value); }

bool APU::irqLine() const { return false; }

// The standard DMC raises its IRQ through cpu->irqPending as it runs: while
// it could, every interrupt poll brings the APU up.
int64_t APU::nextIrqCycle() const { return dmcMayInterrupt() ? 0 : INT64_MAX; }

bool APU::dmcDmaWanted() const { return false; }

uint16_t APU::dmcDmaAddress() const { return dmcCurrentAddress; }

void APU::dmcDmaDone(uint8_t) {}

int64_t APU::nextDmcDmaCycle() const { return INT64_MAX; }

}  // namespace NES
