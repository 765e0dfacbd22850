// Mapper 2: a switchable 16 KiB PRG bank at $8000, the last bank fixed at $C000.
#pragma once
#include "cartridge/mapper.h"

namespace NES {

class UxROM : public Mapper {
public:
    int32_t selectedBank = 0;  // in KiB

    void cpuWriteHook(const MapperContext& context, uint16_t address, uint8_t& value) override;
    void writeStateBlock(const MapperContext& context, uint8_t* block) override;
    void readStateBlock(const MapperContext& context, const uint8_t* block) override;
};

}  // namespace NES
