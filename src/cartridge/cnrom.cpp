// Mapper 3, CNROM: fixed PRG, a switchable 8 KiB CHR bank.
#include <memory>

#include "cartridge/board_fields.h"
#include "cartridge/loading.h"
#include "cartridge/rom.h"
#include "cartridge/state_block.h"
#include "state/state_fields.h"
#include "cpu/cpu.h"
#include "ppu/ppu.h"

namespace NES {

namespace {

class CNROM final : public Mapper {
public:
    // The bank register, in KiB. The PPU keeps a copy (PPU::chrBank, in the
    // PPU's snapshot record) that loadCartridgeIntoPpu places the bank from.
    int32_t selectedBank = 0;

    // As on NROM, a 16 KiB program shows at $8000 and at $C000.
    bool mirrorsPrg(const ROM& rom) const override { return rom.prgSize >= 0x4000 && rom.prgSize < 0x8000; }
    void placePrgBanks(CPU& cpu) override { copyPrgBank(cpu, 0x8000, 0, 0x8000); }

    void cpuWriteHook(const MapperContext& context, uint16_t address, uint8_t& value) override {
        if (address < 0x8000) return;
        ROM& rom = *context.cpu->rom;
        const int banks = rom.chrSize / 8192;
        if (banks == 0) return;  // less than 8 KiB of CHR ROM: nothing to select
        selectedBank = context.ppu->chrBank = (value % banks) * 8;
        loadCartridgeIntoPpu(*context.ppu, rom);
    }

    template <typename Io>
    void record(Io& io) {
        io.number("cnrom.selectedBank", selectedBank);
    }
    void fields(StateFields& io) override { record(io); }
    void fields(BoardFields& io) override { record(io); }

    void writeStateBlock(const MapperContext&, uint8_t* block) override { putInt32(block, selectedBank); }

    void readStateBlock(const MapperContext& context, const uint8_t* block) override {
        // One of the cartridge's 8 KiB banks, stored in KiB: a number from
        // elsewhere is taken modulo the bank count, as a register write is.
        const int64_t banks = context.cpu->rom->chrSize / 8192;
        int64_t bank = banks > 0 ? (getInt32(block) / 8) % banks : 0;
        if (bank < 0) bank += banks;
        selectedBank = context.ppu->chrBank = static_cast<int32_t>(bank * 8);
        loadCartridgeIntoPpu(*context.ppu, *context.cpu->rom);
    }
};

}  // namespace

std::unique_ptr<Mapper> makeCNROM() { return std::make_unique<CNROM>(); }

}  // namespace NES
