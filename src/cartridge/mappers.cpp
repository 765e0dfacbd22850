// The choice of mapper class by iNES mapper number.
#include <cstdio>

#include "cartridge/cnrom.h"
#include "cartridge/mmc1.h"
#include "cartridge/mmc3.h"
#include "cartridge/ntdec2722.h"
#include "cartridge/rom.h"
#include "cartridge/uxrom.h"

namespace NES {

std::unique_ptr<Mapper> makeMapper(int number) {
    switch (number) {
        case 0: return std::make_unique<NROM>();
        case 1: return std::make_unique<MMC1>();
        case 2: return std::make_unique<UxROM>();
        case 3: return std::make_unique<CNROM>();
        case 4: return std::make_unique<MMC3>();
        case 40: return std::make_unique<NTDEC2722>();
        default:
            std::printf("UNRECOGNIZED MAPPER!\n");
            return std::make_unique<DEFAULT_MAPPER>();
    }
}

}  // namespace NES
