#include "cartridge/cnrom.h"

#include "cartridge/loading.h"
#include "cartridge/rom.h"
#include "cartridge/state_block.h"
#include "cpu/cpu.h"
#include "ppu/ppu.h"

namespace NES {

void CNROM::cpuWriteHook(const MapperContext& context, uint16_t address, uint8_t& value) {
    if (address < 0x8000) return;
    ROM& rom = *context.cpu->rom;
    const int banks = rom.chrSize / 8192;
    if (banks == 0) return;  // less than 8 KiB of CHR ROM: nothing to select
    selectedBank = context.ppu->chrBank = (value % banks) * 8;
    loadCartridgeIntoPpu(*context.ppu, rom);
}

void CNROM::writeStateBlock(const MapperContext&, uint8_t* block) { putInt32(block, selectedBank); }

void CNROM::readStateBlock(const MapperContext& context, const uint8_t* block) {
    selectedBank = context.ppu->chrBank = getInt32(block);
    loadCartridgeIntoPpu(*context.ppu, *context.cpu->rom);
}

}  // namespace NES
