// Mapper 4, MMC3: two switchable 8 KiB PRG banks, six CHR bank registers
// and a scanline interrupt counter.
#include <algorithm>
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

class MMC3 final : public Mapper {
public:
    uint8_t bankSelect = 0;
    uint8_t appliedSelect = 0;  // the mode bits currently applied to memory
    uint8_t prgRamWriteProtect = 0;
    uint8_t prgRamEnable = 1;
    uint8_t irqEnabled = 1;
    uint16_t reserved16 = 0;
    int32_t irqCounter = 255;
    uint8_t irqLatch = 255;
    uint8_t reserved[2] = {0, 0};

    MMC3() {
        // The counter is clocked once per line, at dot 256, and raises IRQ.
        capabilities = kWatchesPpuBus | kRaisesIrq;
        ppuWatchDot = 256;
    }

    // The second-last bank is fixed at $C000 and the last at $E000; the
    // switchable banks start out empty.
    void placePrgBanks(CPU& cpu) override { copyPrgBank(cpu, 0xC000, lastPrgBank(*cpu.rom, 16), 0x4000); }

    void cpuWriteHook(const MapperContext& context, uint16_t address, uint8_t& value) override;

    void ppuCycleHook(const MapperContext& context) override {
        const PPU& ppu = *context.ppu;
        // Clocked once per line at dot 256 while rendering, outside vertical blank.
        if (ppu.cycle != 256 || !(*ppu.maskCell & 0x18) || ppu.vblank) return;
        if (--irqCounter == 0 && irqEnabled) context.cpu->irqPending = 1;
        if (irqCounter <= 0) irqCounter = irqLatch;
    }

    template <typename Io>
    void record(Io& io) {
        io.number("mmc3.bankSelect", bankSelect);
        io.number("mmc3.appliedSelect", appliedSelect);
        io.number("mmc3.prgRamWriteProtect", prgRamWriteProtect, uint8_t{0}, uint8_t{1});
        io.number("mmc3.prgRamEnable", prgRamEnable, uint8_t{0}, uint8_t{1});
        io.number("mmc3.irqEnabled", irqEnabled, uint8_t{0}, uint8_t{1});
        io.number("mmc3.reserved16", reserved16);
        io.number("mmc3.irqCounter", irqCounter, -1, 255);
        io.number("mmc3.irqLatch", irqLatch);
        io.number("mmc3.reserved[0]", reserved[0]);
        io.number("mmc3.reserved[1]", reserved[1]);
    }
    void fields(StateFields& io) override { record(io); }
    void fields(BoardFields& io) override { record(io); }

    void writeStateBlock(const MapperContext&, uint8_t* block) override;
    void readStateBlock(const MapperContext&, const uint8_t* block) override;

private:
    void writeBankData(const MapperContext& context, uint8_t value);
};

void MMC3::cpuWriteHook(const MapperContext& context, uint16_t address, uint8_t& value) {
    CPU& cpu = *context.cpu;
    PPU& ppu = *context.ppu;
    const bool odd = address & 1;
    if (address >= 0x8000 && address < 0xA000) {
        if (!odd) {
            bankSelect = value;
            // The banks already in memory follow a mode change by trading places.
            if ((value ^ appliedSelect) & 0x40)
                std::swap_ranges(cpu.memory + 0x8000, cpu.memory + 0xA000, cpu.memory + 0xC000);
            if ((value ^ appliedSelect) & 0x80) std::swap_ranges(ppu.vram, ppu.vram + 0x1000, ppu.vram + 0x1000);
            appliedSelect = value;
        } else {
            writeBankData(context, value);
        }
    } else if (address >= 0xA000 && address < 0xC000) {
        if (!odd) {
            if (ppu.mirroring != 2) ppu.mirroring = (value & 1) ? 0 : 1;
        } else {
            prgRamWriteProtect = (value >> 6) & 1;
            prgRamEnable = (value >> 7) & 1;
        }
    } else if (address >= 0xC000 && address < 0xE000) {
        if (!odd) irqLatch = value;
        else irqCounter = -1;  // reloaded at the next clock
    } else if (address >= 0xE000) {
        irqEnabled = odd ? 1 : 0;  // disabling leaves a raised IRQ line raised
    }
    if (prgRamWriteProtect && address >= 0x6000 && address < 0x8000) value = cpu.memory[address];
}

void MMC3::writeBankData(const MapperContext& context, uint8_t value) {
    const bool inverted = appliedSelect & 0x80;
    const int r = bankSelect & 7;
    // R0-R1: 2 KiB CHR banks, R2-R5: 1 KiB; CHR inversion swaps the halves.
    static const uint16_t kChrTarget[6] = {0x0000, 0x0800, 0x1000, 0x1400, 0x1800, 0x1C00};
    if (r < 2) {
        copyChrBank(*context.ppu, static_cast<uint16_t>(kChrTarget[r] ^ (inverted ? 0x1000 : 0)), value & 0xFE, 0x800);
    } else if (r < 6) {
        copyChrBank(*context.ppu, static_cast<uint16_t>(kChrTarget[r] ^ (inverted ? 0x1000 : 0)), value, 0x400);
    } else if (r == 6) {
        copyPrgBank(*context.cpu, (appliedSelect & 0x40) ? 0xC000 : 0x8000, (value & 0x3F) * 8, 0x2000);
    } else {
        copyPrgBank(*context.cpu, 0xA000, (value & 0x3F) * 8, 0x2000);
    }
}

void MMC3::writeStateBlock(const MapperContext&, uint8_t* block) {
    block[0] = bankSelect;
    block[1] = appliedSelect;
    block[2] = prgRamWriteProtect;
    block[3] = prgRamEnable;
    block[4] = irqEnabled;
    block[5] = static_cast<uint8_t>(reserved16);
    block[6] = static_cast<uint8_t>(reserved16 >> 8);
    putInt32(block + 7, irqCounter);
    block[11] = irqLatch;
    block[12] = reserved[0];
    block[13] = reserved[1];
}

void MMC3::readStateBlock(const MapperContext&, const uint8_t* block) {
    // The banks themselves come back with the memory images. The flags are
    // single bits and the counter holds -1 (reload at the next clock) to
    // 255, as the registers can make them; a block from elsewhere is brought
    // into those ranges.
    bankSelect = block[0];
    appliedSelect = block[1];
    prgRamWriteProtect = block[2] & 1;
    prgRamEnable = block[3] & 1;
    irqEnabled = block[4] & 1;
    reserved16 = static_cast<uint16_t>(block[5] | block[6] << 8);
    irqCounter = std::clamp(getInt32(block + 7), -1, 255);
    irqLatch = block[11];
    reserved[0] = block[12];
    reserved[1] = block[13];
}

}  // namespace

std::unique_ptr<Mapper> makeMMC3() { return std::make_unique<MMC3>(); }

}  // namespace NES
