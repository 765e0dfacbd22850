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
    selectedBank = context.cpu->uxromBank = getInt32(block);
    mapPrgBanks(*context.cpu);
}

}  // namespace NES
