// Mapper 40: fixed 8 KiB banks, one switchable bank at $C000 and a counter
// of PPU dots that raises IRQ.
#pragma once
#include "cartridge/mapper.h"

namespace NES {

class NTDEC2722 : public Mapper {
public:
    uint16_t irqCounter = 0x3000;
    bool irqEnabled = true;

    NTDEC2722() { hasCycleHook = true; }
    void cpuWriteHook(const MapperContext& context, uint16_t address, uint8_t& value) override;
    void ppuCycleHook(const MapperContext& context) override;
};

}  // namespace NES
