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
    // One of the cartridge's 8 KiB banks, stored in KiB: a number from
    // elsewhere is taken modulo the bank count, as a register write is.
    const int64_t banks = context.cpu->rom->chrSize / 8192;
    int64_t bank = banks > 0 ? (getInt32(block) / 8) % banks : 0;
    if (bank < 0) bank += banks;
    selectedBank = context.ppu->chrBank = static_cast<int32_t>(bank * 8);
    loadCartridgeIntoPpu(*context.ppu, *context.cpu->rom);
}

}  // namespace NES
