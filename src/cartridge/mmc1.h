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
};

}  // namespace NES
