// An iNES image's bytes made into a parsed cartridge, for every host that
// builds consoles (a session, a batch).
#pragma once
#include <cstdint>
#include <memory>
#include <vector>

#include "cartridge/rom.h"

namespace NES {

// Throws std::invalid_argument naming what is wrong when `image` does not
// begin with an iNES header ("NES" 0x1A, at least 16 bytes).
void refuseNonImage(const std::vector<uint8_t>& image);
// The cartridge in `image`; `quiet` keeps its parse lines off standard
// output. std::invalid_argument for no iNES image or an impossible size,
// std::bad_alloc when the sizes it announces cannot be held.
std::unique_ptr<ROM> parseCartridgeImage(const std::vector<uint8_t>& image, bool quiet);

}  // namespace NES
