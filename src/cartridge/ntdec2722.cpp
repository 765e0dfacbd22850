#include "cartridge/ntdec2722.h"

#include "cartridge/loading.h"
#include "cpu/cpu.h"

namespace NES {

namespace {
constexpr uint16_t kIrqPeriod = 0x3000;  // PPU dots: 4096 CPU cycles
}

void NTDEC2722::cpuWriteHook(const MapperContext& context, uint16_t address, uint8_t& value) {
    if (address < 0x8000) return;
    if (address < 0xA000) {
        irqEnabled = false;  // a raised IRQ line stays raised
        irqCounter = kIrqPeriod;
    } else if (address < 0xC000) {
        irqEnabled = true;
    } else if (address >= 0xE000) {
        copyPrgBank(*context.cpu, 0xC000, value * 8, 0x2000);
    }
}

void NTDEC2722::ppuCycleHook(const MapperContext& context) {
    if (!irqEnabled) return;
    if (--irqCounter == 0) {
        context.cpu->irqPending = 1;
        irqCounter = kIrqPeriod;
    }
}

}  // namespace NES
