// Mapper 1: registers loaded one bit at a time through a serial shift register.
#pragma once
#include "cartridge/mapper.h"

namespace NES {

class MMC1 : public Mapper {
public:
    uint8_t prgMode = 3;
    uint8_t chrMode = 0;
    uint8_t shiftRegister = 0x10;  // the 1 in bit 4 marks a complete value
    uint8_t lastValue = 0;

    void cpuWriteHook(const MapperContext& context, uint16_t address, uint8_t& value) override;

private:
    void writeControl(const MapperContext& context, uint8_t control);
};

}  // namespace NES
