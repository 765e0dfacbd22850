// Mapper 1, MMC1: registers loaded one bit at a time through a serial shift
// register; switchable PRG and CHR banks and mirroring.
#include <cstring>
#include <memory>

#include "cartridge/board_fields.h"
#include "cartridge/loading.h"
#include "cartridge/rom.h"
#include "state/state_fields.h"
#include "cpu/cpu.h"
#include "ppu/ppu.h"

namespace NES {

namespace {

class MMC1 final : public Mapper {
public:
    uint8_t prgMode = 3;
    uint8_t chrMode = 0;
    uint8_t shiftRegister = 0x10;  // the 1 in bit 4 marks a complete value
    uint8_t lastValue = 0;

    // The first bank at $8000, the last fixed at $C000 (PRG mode 3).
    void placePrgBanks(CPU& cpu) override {
        copyPrgBank(cpu, 0x8000, 0, 0x4000);
        copyPrgBank(cpu, 0xC000, lastPrgBank(*cpu.rom, 16), 0x4000);
    }

    void cpuWriteHook(const MapperContext& context, uint16_t address, uint8_t& value) override;

    template <typename Io>
    void record(Io& io) {
        io.number("mmc1.prgMode", prgMode, uint8_t{0}, uint8_t{3});
        io.number("mmc1.chrMode", chrMode, uint8_t{0}, uint8_t{1});
        io.number("mmc1.shiftRegister", shiftRegister);
        io.number("mmc1.lastValue", lastValue);
    }
    void fields(StateFields& io) override { record(io); }
    void fields(BoardFields& io) override { record(io); }

private:
    void writeControl(const MapperContext& context, uint8_t control);
};

void MMC1::cpuWriteHook(const MapperContext& context, uint16_t address, uint8_t& value) {
    if (address < 0x8000) return;
    if (value & 0x80) {  // reset: drop the bits gathered so far
        shiftRegister = 0x10;
        writeControl(context, 0x0C);
        return;
    }
    // Bits arrive least significant first; the marker reaching bit 0 means
    // this is the fifth write.
    const uint8_t old = shiftRegister;
    shiftRegister = static_cast<uint8_t>((old >> 1) | ((value & 1) << 4));
    if (!(old & 1)) return;

    const uint8_t v = lastValue = shiftRegister;
    CPU& cpu = *context.cpu;
    PPU& ppu = *context.ppu;
    const ROM& rom = *cpu.rom;
    if (address < 0xA000) {
        writeControl(context, v);
    } else if (address < 0xC000) {
        if (chrMode) copyChrBank(ppu, 0x0000, v * 4, 0x1000);
        else copyChrBank(ppu, 0x0000, (v & 0x1E) * 4, 0x2000);
    } else if (address < 0xE000) {
        if (chrMode) copyChrBank(ppu, 0x1000, v * 4, 0x1000);
    } else {
        switch (prgMode) {
            case 0:
            case 1: copyPrgBank(cpu, 0x8000, (v & 0x1E) * 16, 0x8000); break;
            case 2:
                copyPrgBank(cpu, 0x8000, 0, 0x4000);
                copyPrgBank(cpu, 0xC000, v * 16, 0x4000);
                break;
            default:
                copyPrgBank(cpu, 0x8000, v * 16, 0x4000);
                copyPrgBank(cpu, 0xC000, lastPrgBank(rom, 16), 0x4000);
                break;
        }
    }
    shiftRegister = 0x10;
}

void MMC1::writeControl(const MapperContext& context, uint8_t control) {
    PPU& ppu = *context.ppu;
    // In the horizontal arrangement the second nametable sits at $2800, in
    // the vertical one at $2400: carry it over when the arrangement changes.
    switch (control & 3) {
        case 0:
        case 1: ppu.mirroring = 3; break;
        case 2:
            if (ppu.mirroring == 0) std::memcpy(&ppu.vram[0x2400], &ppu.vram[0x2800], 0x400);
            ppu.mirroring = 1;
            break;
        default:
            if (ppu.mirroring == 1) std::memcpy(&ppu.vram[0x2800], &ppu.vram[0x2400], 0x400);
            ppu.mirroring = 0;
            break;
    }
    chrMode = (control >> 4) & 1;
    prgMode = (control >> 2) & 3;
    CPU& cpu = *context.cpu;
    if (prgMode == 2) copyPrgBank(cpu, 0x8000, 0, 0x4000);
    if (prgMode == 3) copyPrgBank(cpu, 0xC000, lastPrgBank(*cpu.rom, 16), 0x4000);
}

}  // namespace

std::unique_ptr<Mapper> makeMMC1() { return std::make_unique<MMC1>(); }

}  // namespace NES
