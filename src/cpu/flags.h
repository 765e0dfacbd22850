// Status-register bits of the 6502, addressed by letter.
#pragma once
#include <cstdint>

namespace NES {

// Bit mask of a status letter; 0 for letters the register does not have.
constexpr uint8_t flagMask(char letter) {
    switch (letter) {
        case 'C': return 0x01;
        case 'Z': return 0x02;
        case 'I': return 0x04;
        case 'D': return 0x08;
        case 'B': return 0x10;
        case 'V': return 0x40;
        case 'N': return 0x80;
        default: return 0;
    }
}

}  // namespace NES
