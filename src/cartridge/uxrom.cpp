// Mapper 2, UxROM: a switchable 16 KiB PRG bank at $8000, the last bank
// fixed at $C000, CHR RAM or 8 KiB of CHR ROM.
#include <memory>

#include "cartridge/board_fields.h"
#include "cartridge/loading.h"
#include "cartridge/rom.h"
#include "cartridge/state_block.h"
#include "state/state_fields.h"
#include "cpu/cpu.h"

namespace NES {

namespace {

class UxROM final : public Mapper {
public:
    // The bank register, in KiB. The CPU keeps a copy (CPU::uxromBank, in
    // the CPU's snapshot record) that the banks are placed from.
    int32_t selectedBank = 0;

    void placePrgBanks(CPU& cpu) override {
        copyPrgBank(cpu, 0x8000, cpu.uxromBank, 0x4000);
        copyPrgBank(cpu, 0xC000, lastPrgBank(*cpu.rom, 16), 0x4000);
    }

    void cpuWriteHook(const MapperContext& context, uint16_t address, uint8_t& value) override {
        if (address < 0x8000) return;
        selectedBank = context.cpu->uxromBank = (value & 0x0F) * 16;
        placePrgBanks(*context.cpu);
    }

    template <typename Io>
    void record(Io& io) {
        io.number("uxrom.selectedBank", selectedBank);
    }
    void fields(StateFields& io) override { record(io); }
    void fields(BoardFields& io) override { record(io); }

    void writeStateBlock(const MapperContext&, uint8_t* block) override { putInt32(block, selectedBank); }

    void readStateBlock(const MapperContext& context, const uint8_t* block) override {
        // The register holds four bits: 16 KiB banks 0-15, stored in KiB.
        selectedBank = context.cpu->uxromBank =
            static_cast<int32_t>((static_cast<uint32_t>(getInt32(block)) >> 4 & 0x0F) * 16);
        placePrgBanks(*context.cpu);
    }
};

}  // namespace

std::unique_ptr<Mapper> makeUxROM() { return std::make_unique<UxROM>(); }

}  // namespace NES
