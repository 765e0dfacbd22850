#include "cartridge/uxrom.h"

#include "cartridge/loading.h"
#include "cartridge/state_block.h"
#include "cpu/cpu.h"

namespace NES {

void UxROM::cpuWriteHook(const MapperContext& context, uint16_t address, uint8_t& value) {
    if (address < 0x8000) return;
    selectedBank = context.cpu->uxromBank = (value & 0x0F) * 16;
    mapPrgBanks(*context.cpu);
}

void UxROM::writeStateBlock(const MapperContext&, uint8_t* block) { putInt32(block, selectedBank); }

void UxROM::readStateBlock(const MapperContext& context, const uint8_t* block) {
    // The register holds four bits: 16 KiB banks 0-15, stored in KiB.
    selectedBank = context.cpu->uxromBank = static_cast<int32_t>((static_cast<uint32_t>(getInt32(block)) >> 4 & 0x0F) * 16);
    mapPrgBanks(*context.cpu);
}

}  // namespace NES
