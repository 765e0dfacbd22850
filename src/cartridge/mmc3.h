// The MMC3's registers, shared by the boards built on the chip (MMC3 itself,
// TxSROM, TQROM) and, for the bank registers, on its predecessor the Namco
// 108. A board built on the chip derives from Mmc3Registers<Board> and
// supplies placeChr (how a CHR bank reaches pattern memory) and
// writeMirroring (what $A000 does): the template calls them directly, so
// the plain MMC3 pays nothing for the variants.
#pragma once
#include <algorithm>
#include <cstdint>

#include "cartridge/board_fields.h"
#include "cartridge/loading.h"
#include "cartridge/rom.h"
#include "cartridge/state_block.h"
#include "cpu/cpu.h"
#include "ppu/ppu.h"
#include "state/state_fields.h"

namespace NES {

// Where bank register r (0-5) puts its CHR bank: R0-R1 2 KiB at $0000 and
// $0800, R2-R5 1 KiB at $1000-$1C00; CHR inversion swaps the halves.
inline uint16_t mmc3ChrTarget(int r, bool inverted) {
    static const uint16_t kChrTarget[6] = {0x0000, 0x0800, 0x1000, 0x1400, 0x1800, 0x1C00};
    return static_cast<uint16_t>(kChrTarget[r] ^ (inverted ? 0x1000 : 0));
}

// Bank register r (0-7) taking `value`, with the mode bits of `select`
// (bit 7 CHR inversion, bit 6 PRG swap): R0-R5 are handed to
// placeChr(target, kib, length) with the 2 KiB banks' low bit cleared,
// R6-R7 pick 8 KiB PRG banks of up to 64.
template <typename PlaceChr>
inline void placeMmc3Bank(CPU& cpu, int r, uint8_t value, uint8_t select, PlaceChr&& placeChr) {
    const bool inverted = select & 0x80;
    if (r < 2) {
        placeChr(mmc3ChrTarget(r, inverted), value & 0xFE, 0x800);
    } else if (r < 6) {
        placeChr(mmc3ChrTarget(r, inverted), value, 0x400);
    } else if (r == 6) {
        copyPrgBank(cpu, (select & 0x40) ? 0xC000 : 0x8000, (value & 0x3F) * 8, 0x2000);
    } else {
        copyPrgBank(cpu, 0xA000, (value & 0x3F) * 8, 0x2000);
    }
}

// The MMC3's line counter, for the chip and the boards that copy it: it is
// clocked once per line at dot 256 while rendering, outside vertical blank.
inline bool mmc3ClocksLine(const PPU& ppu) { return ppu.cycle == 256 && (*ppu.maskCell & 0x18) && !ppu.vblank; }

// One clock of the counter as the hardware model makes it, from A12: a
// counter at 0 or with a reload pending (-1, after a $C001 write) takes the
// latch, else it counts down; IRQ when it is then 0. The MMC3A (revision
// A) raises none when a counter of 0 reloads a latch of 0 on its own, only
// after a $C001 write.
inline bool clockMmc3CounterA12(int32_t& counter, uint8_t latch, bool revisionA) {
    const bool reloadWritten = counter < 0;
    const bool reload = counter <= 0;
    if (reload) counter = latch;
    else --counter;
    if (counter != 0) return false;
    return !revisionA || !reload || reloadWritten;
}

// One clock of the counter, which holds -1 (reload at the next clock) to
// 255: down by one, reloaded from the latch at 0 or below. True when the
// clock brought it to 0, which raises IRQ while IRQ is enabled.
inline bool clockMmc3Counter(int32_t& counter, uint8_t latch) {
    const bool zero = --counter == 0;
    if (counter <= 0) counter = latch;
    return zero;
}

template <typename Board>
class Mmc3Registers : public Mapper {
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

    // The bytes of the chip's own slot block; a variant's follow them.
    static constexpr int kBlockBytes = 14;

    Mmc3Registers() {
        // The counter is clocked once per line, at dot 256, and raises IRQ.
        // In the hardware model it counts the rises of PPU A12 instead.
        capabilities = kWatchesPpuBus | kRaisesIrq | kCountsA12;
        ppuWatchDot = 256;
    }

    // The second-last bank is fixed at $C000 and the last at $E000; the
    // switchable banks start out empty.
    void placePrgBanks(CPU& cpu) override { copyPrgBank(cpu, 0xC000, lastPrgBank(*cpu.rom, 16), 0x4000); }

    void cpuWriteHook(const MapperContext& context, uint16_t address, uint8_t& value) override {
        CPU& cpu = *context.cpu;
        Board& board = *static_cast<Board*>(this);
        const bool odd = address & 1;
        if (address >= 0x8000 && address < 0xA000) {
            if (!odd) {
                bankSelect = value;
                // The banks already in memory follow a mode change by trading places.
                const uint8_t changed = value ^ appliedSelect;
                if (changed & 0x40) std::swap_ranges(cpu.memory + 0x8000, cpu.memory + 0xA000, cpu.memory + 0xC000);
                appliedSelect = value;
                if (changed & 0x80) board.invertChr(context);
            } else {
                placeMmc3Bank(cpu, bankSelect & 7, value, appliedSelect,
                              [&](uint16_t target, int64_t kib, size_t length) {
                                  board.placeChr(context, bankSelect & 7, target, kib, length, value);
                              });
            }
        } else if (address >= 0xA000 && address < 0xC000) {
            if (!odd) {
                board.writeMirroring(context, value);
            } else {
                prgRamWriteProtect = (value >> 6) & 1;
                prgRamEnable = (value >> 7) & 1;
            }
        } else if (address >= 0xC000 && address < 0xE000) {
            if (!odd) irqLatch = value;
            else irqCounter = -1;  // reloaded at the next clock
        } else if (address >= 0xE000) {
            irqEnabled = odd ? 1 : 0;  // disabling leaves a raised IRQ line raised
            // On the hardware the line stays low until acknowledged here.
            if (!odd && cpu.hardware) cpu.irqPending = 0;
        }
        if (prgRamWriteProtect && address >= 0x6000 && address < 0x8000) value = cpu.memory[address];
    }

    void ppuCycleHook(const MapperContext& context) override {
        if (!mmc3ClocksLine(*context.ppu)) return;
        if (clockMmc3Counter(irqCounter, irqLatch) && irqEnabled) context.cpu->irqPending = 1;
    }

    void a12Rose(const MapperContext& context) override {
        // NES 2.0 mapper 4 submapper 4 is the MMC3A and submapper 1 the
        // MMC6, whose counter behaves as the MMC3A's; the rest count as the
        // common MMC3B/C.
        const ROM& rom = *context.ppu->rom;
        const bool revisionA = rom.isNES20 && mapperNumber == 4 && (rom.submapper == 4 || rom.submapper == 1);
        if (clockMmc3CounterA12(irqCounter, irqLatch, revisionA) && irqEnabled) context.cpu->irqPending = 1;
    }
    // A counter above 0 raises IRQ on the rise that brings it to 0; one at 0
    // or reloading may on the next.
    uint32_t a12RisesUntilIrq() const override {
        if (!irqEnabled) return 0;
        return irqCounter > 0 ? static_cast<uint32_t>(irqCounter) : 1u;
    }

    // The chip's registers, as the MMC3's record names them.
    template <typename Io>
    void recordChip(Io& io) {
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

    void writeStateBlock(const MapperContext&, uint8_t* block) override {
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

    void readStateBlock(const MapperContext&, const uint8_t* block) override {
        // The banks themselves come back with the memory images. The flags
        // are single bits and the counter holds -1 (reload at the next
        // clock) to 255, as the registers can make them; a block from
        // elsewhere is brought into those ranges.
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

    // The plain chip's ways, for a variant to keep or replace: CHR banks
    // copied from CHR ROM (or the CHR RAM), inversion by swapping the
    // pattern tables, $A000 bit 0 picking vertical or horizontal mirroring
    // (a four-screen cartridge keeps its own).
    void placeChr(const MapperContext& context, int /*r*/, uint16_t target, int64_t kib, size_t length,
                  uint8_t /*value*/) {
        copyChrBank(*context.ppu, target, kib, length);
    }
    void invertChr(const MapperContext& context) {
        PPU& ppu = *context.ppu;
        std::swap_ranges(ppu.vram, ppu.vram + 0x1000, ppu.vram + 0x1000);
    }
    void writeMirroring(const MapperContext& context, uint8_t value) {
        PPU& ppu = *context.ppu;
        if (ppu.mirroring != 2) ppu.mirroring = (value & 1) ? 0 : 1;
    }
};

}  // namespace NES
