// The 64-colour RGB table of the picture unit.
#pragma once
#include <cstdint>

namespace NES {

extern const uint8_t paletteRGB[64][3];

// A second copy of the table for Python to view; the emulator never reads it.
extern uint8_t colorLookupTable[64][3];

// The hardware model's colour of palette byte `colour` under PPUMASK's
// emphasis bits (`emphasis`, PPUMASK >> 5): three RGB bytes.
const uint8_t* hardwareColour(uint8_t emphasis, uint8_t colour);

}  // namespace NES
