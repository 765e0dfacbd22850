// Mapper 4: two switchable 8 KiB PRG banks, six CHR bank registers and a
// scanline interrupt counter.
#pragma once
#include "cartridge/mapper.h"

namespace NES {

class MMC3 : public Mapper {
public:
    uint8_t bankSelect = 0;
    uint8_t appliedSelect = 0;  // the mode bits currently applied to memory
    uint8_t prgRamWriteProtect = 0;
    uint8_t prgRamEnable = 1;
    uint8_t irqEnabled = 1;
    uint16_t reserved16 = 0;
    int32_t irqCounter = 255;
    uint8_t irqLatch = 255;
    uint8_t reserved[2] = {0, 0};

    MMC3() {
        hasCycleHook = true;
        cycleHookDot = 256;  // the counter is clocked once per line, at dot 256
    }
    void cpuWriteHook(const MapperContext& context, uint16_t address, uint8_t& value) override;
    void ppuCycleHook(const MapperContext& context) override;
    void writeStateBlock(const MapperContext& context, uint8_t* block) override;
    void readStateBlock(const MapperContext& context, const uint8_t* block) override;

private:
    void writeBankData(const MapperContext& context, uint8_t value);
};

}  // namespace NES
