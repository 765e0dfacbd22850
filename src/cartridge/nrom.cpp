// Mapper 0, NROM: 16 or 32 KiB of program ROM and 8 KiB of CHR, no registers.
#include <memory>

#include "cartridge/board_fields.h"
#include "cartridge/loading.h"
#include "cartridge/rom.h"
#include "state/state_fields.h"

namespace NES {

namespace {

class NROM final : public Mapper {
public:
    // NROM-128 leaves A14 unconnected: 16 KiB show at $8000 and at $C000.
    bool mirrorsPrg(const ROM& rom) const override { return rom.prgSize >= 0x4000 && rom.prgSize < 0x8000; }
    void placePrgBanks(CPU& cpu) override { copyPrgBank(cpu, 0x8000, 0, 0x8000); }
};

}  // namespace

std::unique_ptr<Mapper> makeNROM() { return std::make_unique<NROM>(); }

}  // namespace NES
