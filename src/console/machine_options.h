// What a console is built as, besides its cartridge: which model of the
// hardware it runs, the TV system it is timed for, and the power-on RAM.
#pragma once
#include <cstdint>
#include <string>

namespace NES {

// "standard": the console's own simplified timing (the PPU seen an
// instruction late, no dummy bus cycles, a simplified $4015 and APU).
// "hardware": every CPU bus cycle, the PPU and APU as the chips behave.
enum class Accuracy : uint8_t { Standard = 0, Hardware = 1 };

// The TV system: NTSC (2C02 with the 2A03), PAL (2C07 with the 2A07) or
// Dendy (the common PAL famiclone timing). Only the hardware model times
// the units for PAL and Dendy.
enum class Region : uint8_t { Ntsc = 0, Pal = 1, Dendy = 2 };

inline const char* accuracyName(Accuracy a) { return a == Accuracy::Hardware ? "hardware" : "standard"; }

inline const char* regionName(Region r) {
    switch (r) {
        case Region::Pal: return "pal";
        case Region::Dendy: return "dendy";
        default: return "ntsc";
    }
}

// Parsed from their names; false for a name that is none of them.
inline bool parseAccuracy(const std::string& name, Accuracy& out) {
    if (name == "standard") out = Accuracy::Standard;
    else if (name == "hardware") out = Accuracy::Hardware;
    else return false;
    return true;
}

inline bool parseRegion(const std::string& name, Region& out) {
    if (name == "ntsc") out = Region::Ntsc;
    else if (name == "pal") out = Region::Pal;
    else if (name == "dendy") out = Region::Dendy;
    else return false;
    return true;
}

struct MachineOptions {
    Accuracy accuracy = Accuracy::Standard;
    Region region = Region::Ntsc;
    // The region came from the caller, not from the cartridge's header.
    bool regionChosen = false;
    // The internal RAM at power-on: all zeros for seed 0, else bytes drawn
    // from the seed (the same seed, the same bytes, on every platform).
    uint64_t ramSeed = 0;
};

}  // namespace NES
