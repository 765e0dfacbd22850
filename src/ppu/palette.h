// The 64-colour RGB table of the picture unit.
#pragma once
#include <cstdint>

namespace NES {

extern const uint8_t paletteRGB[64][3];

// A second copy of the table for Python to view; the emulator never reads it.
extern uint8_t colorLookupTable[64][3];

// The hardware model's colours: [emphasis][colour], the RGB bytes of palette
// byte `colour` under PPUMASK's emphasis bits (PPUMASK >> 5). `swapped`: the
// PAL and Dendy PPUs' order, bit 5 green and bit 6 red.
const uint8_t (*hardwareEmphasis(bool swapped))[64][3];

}  // namespace NES
