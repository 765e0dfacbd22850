// Mapper 18, Jaleco SS88006: three switchable 8 KiB PRG banks and the last
// fixed, eight 1 KiB CHR banks, mirroring, PRG RAM at $6000 and a 16-bit
// CPU-cycle IRQ counter. The chip sees only A0-A1, A12-A14 and D0-D3, so
// every bank number is written a nibble at a time: the low nibble at the
// even address of a pair, the high at the odd. $8000-$9001 the PRG banks
// (6 bits), $9002 the RAM (bit 0 enabled, bit 1 writable), $A000-$D003 the
// CHR banks (8 bits), $E000-$E003 the counter's reload value, $F000 reload,
// $F001 control, $F002 mirroring. The ADPCM sound chip some games carry
// ($F003) is not emulated.
#include <memory>

#include "cartridge/board_fields.h"
#include "cartridge/loading.h"
#include "cartridge/nametables.h"
#include "cartridge/rom.h"
#include "cpu/cpu.h"
#include "ppu/ppu.h"
#include "state/state_fields.h"

namespace NES {

namespace {

// $F002's four values as nametable layouts: horizontal, vertical, page A
// everywhere, page B everywhere.
constexpr uint8_t kLayouts[4] = {0xC, 0xA, 0x0, 0xF};

class SS88006 final : public Mapper {
public:
    uint8_t prgBanks[3] = {0, 0, 0};  // 0-63
    uint8_t chrBanks[8] = {};
    uint8_t prgRamControl = 0;  // 0-3: bit 0 enabled, bit 1 writable
    uint8_t mirroringMode = 0;  // 0-3
    uint16_t irqReload = 0;
    uint16_t irqCounter = 0;
    // Bit 0 counting; bits 1-3 how many low bits count (bit 3 four, else
    // bit 2 eight, else bit 1 twelve, else all sixteen), the rest held.
    uint8_t irqControl = 0;

    SS88006() { capabilities = kCountsDots | kRaisesIrq; }

    void placePrgBanks(CPU& cpu) override {
        for (int n = 0; n < 3; ++n) copyPrgBank(cpu, static_cast<uint16_t>(0x8000 + n * 0x2000), 0, 0x2000);
        copyPrgBank(cpu, 0xE000, lastPrgBank(*cpu.rom, 8), 0x2000);
        mirroringMode = cpu.rom->mirroring == 0 ? 0 : 1;
    }

    void placeChrBanks(PPU& ppu) override {
        for (int n = 0; n < 8; ++n) copyChrBank(ppu, static_cast<uint16_t>(n * 0x400), 0, 0x400);
    }

    void cpuWriteHook(const MapperContext& context, uint16_t address, uint8_t& value) override {
        CPU& cpu = *context.cpu;
        if (address < 0x8000) {
            if (address >= 0x6000 && prgRamControl != 3) value = cpu.memory[address];
            return;
        }
        const int reg = address & 3;
        const bool high = reg & 1;
        const uint8_t nibble = value & 0x0F;
        const int block = (address >> 12) & 7;  // $8000 is 0
        if (block < 2 && !(block == 1 && reg >= 2)) {
            const int n = block * 2 + (reg >> 1);
            uint8_t& bank = prgBanks[n];
            bank = high ? static_cast<uint8_t>((bank & 0x0F) | (nibble & 3) << 4)
                        : static_cast<uint8_t>((bank & 0x30) | nibble);
            copyPrgBank(cpu, static_cast<uint16_t>(0x8000 + n * 0x2000), bank * 8, 0x2000);
        } else if (block == 1) {
            if (reg == 2) prgRamControl = value & 3;
        } else if (block < 6) {
            const int n = (block - 2) * 2 + (reg >> 1);
            uint8_t& bank = chrBanks[n];
            bank =
                high ? static_cast<uint8_t>((bank & 0x0F) | nibble << 4) : static_cast<uint8_t>((bank & 0xF0) | nibble);
            copyChrBank(*context.ppu, static_cast<uint16_t>(n * 0x400), bank, 0x400);
        } else if (block == 6) {
            const int shift = reg * 4;
            irqReload = static_cast<uint16_t>((irqReload & ~(0xF << shift)) | nibble << shift);
        } else if (reg == 2) {
            const uint8_t before = kLayouts[mirroringMode];
            mirroringMode = value & 3;
            arrangeNametables(*context.ppu, before, kLayouts[mirroringMode]);
        } else if (reg < 2) {
            // Both acknowledge; the IRQ line, once raised, stays raised
            // until the CPU takes it, as on every board here.
            if (reg == 0) irqCounter = irqReload;
            else irqControl = value & 0x0F;
            // IRQ may now come sooner than the frame loop was told: it
            // stops after this instruction and asks again.
            cpu.runEnd = 0;
        }
    }

    // The literal path: every dot, and the counter moves on the dot that
    // completes a CPU cycle (three dots each).
    void ppuCycleHook(const MapperContext& context) override {
        if (!(irqControl & 1) || context.ppu->totalCycles % 3 != 0) return;
        const uint16_t mask = countingBits();
        const uint16_t low = irqCounter & mask;
        if (low == 0) context.cpu->irqPending = 1;
        irqCounter = static_cast<uint16_t>((irqCounter & ~mask) | ((low - 1) & mask));
    }

    // The same over a run of dots: the CPU cycles completed in it, IRQ once
    // if the counting bits wrapped on the way (the CPU takes none during
    // the run).
    void countDots(const MapperContext& context, uint64_t dots) override {
        if (!(irqControl & 1)) return;
        const uint64_t end = context.ppu->totalCycles;
        const uint64_t cycles = context.cpu->cyclesEndedBy(end) - context.cpu->cyclesEndedBy(end - dots);
        const uint16_t mask = countingBits();
        const uint64_t low = irqCounter & mask;
        if (cycles > low) context.cpu->irqPending = 1;
        irqCounter = static_cast<uint16_t>((irqCounter & ~mask) | ((low - cycles) & mask));
    }

    // The wrap comes after (counting bits) + 1 CPU cycles, the first of which
    // ends one to three dots from now. Writes that move it sooner end the
    // CPU's run (cpuWriteHook), so this need not count them.
    uint64_t dotsUntilIrq() const override {
        if (!(irqControl & 1)) return kNoIrq;
        return 3 * uint64_t{static_cast<uint16_t>(irqCounter & countingBits())} + 1;
    }

    template <typename Io>
    void record(Io& io) {
        io.number("ss88006.prgBanks[0]", prgBanks[0], uint8_t{0}, uint8_t{63});
        io.number("ss88006.prgBanks[1]", prgBanks[1], uint8_t{0}, uint8_t{63});
        io.number("ss88006.prgBanks[2]", prgBanks[2], uint8_t{0}, uint8_t{63});
        for (int n = 0; n < 8; ++n) io.number(kChrNames[n], chrBanks[n]);
        io.number("ss88006.prgRamControl", prgRamControl, uint8_t{0}, uint8_t{3});
        io.number("ss88006.mirroringMode", mirroringMode, uint8_t{0}, uint8_t{3});
        io.number("ss88006.irqReload", irqReload);
        io.number("ss88006.irqCounter", irqCounter);
        io.number("ss88006.irqControl", irqControl, uint8_t{0}, uint8_t{15});
    }
    void fields(StateFields& io) override { record(io); }
    void fields(BoardFields& io) override { record(io); }

    // The banks come back with the memory images; the mirroring that shows
    // the slot's nametables is set again from the register.
    void writeStateBlock(const MapperContext&, uint8_t* block) override {
        for (int n = 0; n < 3; ++n) block[n] = prgBanks[n];
        for (int n = 0; n < 8; ++n) block[3 + n] = chrBanks[n];
        block[11] = prgRamControl;
        block[12] = mirroringMode;
        block[13] = static_cast<uint8_t>(irqReload);
        block[14] = static_cast<uint8_t>(irqReload >> 8);
        block[15] = static_cast<uint8_t>(irqCounter);
        block[16] = static_cast<uint8_t>(irqCounter >> 8);
        block[17] = irqControl;
    }
    void readStateBlock(const MapperContext& context, const uint8_t* block) override {
        for (int n = 0; n < 3; ++n) prgBanks[n] = block[n] & 0x3F;
        for (int n = 0; n < 8; ++n) chrBanks[n] = block[3 + n];
        prgRamControl = block[11] & 3;
        mirroringMode = block[12] & 3;
        irqReload = static_cast<uint16_t>(block[13] | block[14] << 8);
        irqCounter = static_cast<uint16_t>(block[15] | block[16] << 8);
        irqControl = block[17] & 0x0F;
        context.ppu->mirroring = nametableMode(kLayouts[mirroringMode]);
    }

private:
    static constexpr const char* kChrNames[8] = {"ss88006.chrBanks[0]", "ss88006.chrBanks[1]", "ss88006.chrBanks[2]",
                                                 "ss88006.chrBanks[3]", "ss88006.chrBanks[4]", "ss88006.chrBanks[5]",
                                                 "ss88006.chrBanks[6]", "ss88006.chrBanks[7]"};

    uint16_t countingBits() const {
        if (irqControl & 8) return 0x000F;
        if (irqControl & 4) return 0x00FF;
        if (irqControl & 2) return 0x0FFF;
        return 0xFFFF;
    }
};

}  // namespace

std::unique_ptr<Mapper> makeSS88006() { return std::make_unique<SS88006>(); }

}  // namespace NES
