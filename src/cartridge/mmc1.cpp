// Mapper 1, MMC1: registers loaded one bit at a time through a serial shift
// register; switchable PRG and CHR banks and mirroring.
//
// The larger SxROM boards use the CHR bank lines that 8 KiB of CHR RAM
// leaves free: SUROM's 512 KiB of PRG ROM takes its 256 KiB half from bit 4
// of the CHR bank 0 register, SOROM's 16 KiB of PRG-RAM its 8 KiB bank from
// bit 3 (the second bank is the battery-backed one), SXROM's 32 KiB from
// bits 2-3. The sizes come from an NES 2.0 header (iNES 1.0: 8 KiB of
// PRG-RAM; a 512 KiB image is SUROM either way). In 4 KiB CHR mode the
// hardware takes these bits from whichever CHR register the PPU's A12
// selects as it renders; here they always come from CHR bank 0, as games
// that use 8 KiB mode or write both registers alike see it.
#include <cstring>
#include <memory>

#include <algorithm>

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
    // What the larger boards keep beyond the 8 KiB board's registers: the
    // last CHR bank 0 and PRG bank values, and the PRG-RAM banks (the one
    // at $6000 lives in the CPU's memory image; its place here is stale
    // until it is switched out or saved).
    uint8_t chrBank0 = 0;
    uint8_t prgBank = 0;
    uint8_t ramBank = 0;
    int32_t ramBanks = 1;       // 8 KiB PRG-RAM banks
    int32_t volatileBytes = 0;  // the PRG-RAM the battery does not keep, first
    bool halves = false;        // 512 KiB of PRG in two 256 KiB halves
    std::unique_ptr<uint8_t[]> ram;

    // Whether the board has more than the 8 KiB MMC1's state.
    bool wide() const { return halves || ramBanks > 1; }

    void prepare(const ROM& rom) override {
        halves = rom.prgSize > 256 * 1024;
        const int32_t bytes = rom.prgRamSize + rom.prgNvramSize;
        ramBanks = bytes > 16 * 1024 ? 4 : bytes > 8 * 1024 ? 2 : 1;
        volatileBytes = rom.prgNvramSize > 0 ? std::min(rom.prgRamSize, ramBanks * 0x2000) : 0;
        if (ramBanks > 1) ram = std::make_unique<uint8_t[]>(size_t(ramBanks) * 0x2000);
    }

    int batteryStores(CPU& cpu, BatteryStore* stores) override {
        if (ramBanks == 1 || !cpu.rom->hasBattery) return Mapper::batteryStores(cpu, stores);
        std::memcpy(&ram[size_t{ramBank} * 0x2000], cpu.memory + 0x6000, 0x2000);
        stores[0] = BatteryStore{"ram", &ram[size_t(volatileBytes)], size_t(ramBanks) * 0x2000 - volatileBytes};
        return 1;
    }

    // The first bank at $8000, the last fixed at $C000 (PRG mode 3); the
    // larger boards start in the first half and the first RAM bank.
    void placePrgBanks(CPU& cpu) override {
        if (wide()) {
            if (ram) std::memcpy(cpu.memory + 0x6000, ram.get(), 0x2000);
            placeWide(cpu);
            return;
        }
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
        if (!wide()) return;
        io.number("mmc1.chrBank0", chrBank0, uint8_t{0}, uint8_t{31});
        io.number("mmc1.prgBank", prgBank, uint8_t{0}, uint8_t{31});
        if (ram) io.block("mmc1.prgRam", ram, size_t(ramBanks) * 0x2000);
    }
    void fields(StateFields& io) override {
        record(io);
        if (io.loading()) ramBank = ramBankOf(chrBank0);
    }
    void fields(BoardFields& io) override { record(io); }

    // The 8 KiB board writes no block (its slot files stay as they were);
    // the larger ones keep their registers, from which the banks follow.
    // The PRG-RAM banks not at $6000 have no room in a slot: they stay as
    // they are.
    void writeStateBlock(const MapperContext&, uint8_t* block) override {
        if (!wide()) return;
        block[0] = prgMode;
        block[1] = chrMode;
        block[2] = shiftRegister;
        block[3] = lastValue;
        block[4] = chrBank0;
        block[5] = prgBank;
    }
    void readStateBlock(const MapperContext&, const uint8_t* block) override {
        if (!wide()) return;
        prgMode = block[0] & 3;
        chrMode = block[1] & 1;
        shiftRegister = block[2];
        lastValue = block[3];
        chrBank0 = block[4] & 0x1F;
        prgBank = block[5] & 0x1F;
        ramBank = ramBankOf(chrBank0);
    }

private:
    void writeControl(const MapperContext& context, uint8_t control);

    uint8_t ramBankOf(uint8_t chr) const {
        return static_cast<uint8_t>(ramBanks == 4 ? (chr >> 2) & 3 : ramBanks == 2 ? (chr >> 3) & 1 : 0);
    }
    // The PRG banks of the larger boards from the registers: PRG bank bits
    // 0-3 within the half that CHR bank 0 bit 4 picks (bit 4 of the PRG
    // value is the MMC1B's RAM disable, not a bank line).
    void placeWide(CPU& cpu) {
        const int64_t half = halves ? 256 : cpu.rom->prgSize / 1024;
        const int64_t base = halves ? ((chrBank0 >> 4) & 1) * 256 : 0;
        const int64_t bank = prgBank & 0x0F;
        switch (prgMode) {
            case 0:
            case 1: copyPrgBank(cpu, 0x8000, base + (bank & 0x0E) * 16, 0x8000); break;
            case 2:
                copyPrgBank(cpu, 0x8000, base, 0x4000);
                copyPrgBank(cpu, 0xC000, base + bank * 16, 0x4000);
                break;
            default:
                copyPrgBank(cpu, 0x8000, base + bank * 16, 0x4000);
                copyPrgBank(cpu, 0xC000, base + half - 16, 0x4000);
                break;
        }
    }
    // CHR bank 0's value on a larger board: the RAM bank and the half.
    void selectFromChr(CPU& cpu, uint8_t value) {
        const uint8_t before = chrBank0;
        chrBank0 = value;
        const uint8_t bank = ramBankOf(value);
        if (bank != ramBank) {
            std::memcpy(&ram[size_t{ramBank} * 0x2000], cpu.memory + 0x6000, 0x2000);
            std::memcpy(cpu.memory + 0x6000, &ram[size_t{bank} * 0x2000], 0x2000);
            ramBank = bank;
        }
        if (halves && ((before ^ value) & 0x10)) placeWide(cpu);
    }
};

void MMC1::cpuWriteHook(const MapperContext& context, uint16_t address, uint8_t& value) {
    if (address < 0x8000) return;
    // The chip ignores a write on the cycle right after another (the
    // second of a read-modify-write's two writes).
    const CPU& cpu0 = *context.cpu;
    if (cpu0.hardware && cpu0.cycles == cpu0.lastWriteCycle + 1) return;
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
        if (wide()) selectFromChr(cpu, v);
        if (chrMode) copyChrBank(ppu, 0x0000, v * 4, 0x1000);
        else copyChrBank(ppu, 0x0000, (v & 0x1E) * 4, 0x2000);
    } else if (address < 0xE000) {
        if (chrMode) copyChrBank(ppu, 0x1000, v * 4, 0x1000);
    } else if (wide()) {
        prgBank = v;
        placeWide(cpu);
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
    if (wide()) {
        placeWide(cpu);
        return;
    }
    if (prgMode == 2) copyPrgBank(cpu, 0x8000, 0, 0x4000);
    if (prgMode == 3) copyPrgBank(cpu, 0xC000, lastPrgBank(*cpu.rom, 16), 0x4000);
}

}  // namespace

std::unique_ptr<Mapper> makeMMC1() { return std::make_unique<MMC1>(); }

}  // namespace NES
