// Mapper 64, Tengen RAMBO-1: the MMC3's registers with more. Bank select
// ($8000, even) picks R0-R9 or RF for the data register ($8001, odd): R6,
// R7 and RF are three switchable 8 KiB PRG banks (the last bank fixed at
// $E000; bit 6 of the select trades $8000 and $C000), R0-R5 the MMC3's CHR
// banks and, with bit 5 set, R0/R8/R1/R9 four 1 KiB banks in place of the
// two 2 KiB ones; bit 7 trades the pattern table halves. $A000 bit 0 the
// mirroring (vertical or horizontal); $C000 the IRQ latch, $C001 the IRQ
// mode (bit 0: clocked per scanline as the MMC3's, or every fourth CPU
// cycle) with a reload at the next clock; $E000 IRQ off, $E001 IRQ on.
//
// As the nesdev wiki describes the counter, a clock after a $C001 write
// loads the latch plus one; otherwise a counter at 0 reloads the latch and
// any other is decremented, raising IRQ when it reaches 0. Not emulated:
// the IRQ's lag behind that count (one CPU cycle in cycle mode, two after
// the MMC3's dot in scanline mode). The cycle mode's prescaler starts over
// with each $C001 write.
#include <algorithm>
#include <memory>

#include "cartridge/mmc3.h"

namespace NES {

namespace {

class Rambo1 final : public Mapper {
public:
    uint8_t bankSelect = 0;
    uint8_t chrRegs[8] = {};  // R0-R5, R8, R9
    uint8_t prgRegs[3] = {};  // R6, R7, RF
    bool horizontal = false;
    uint8_t irqLatch = 0;
    uint16_t irqCounter = 0;  // 0-256: the latch plus one after a $C001 write
    bool irqReload = false;   // $C001 written since the last clock
    bool irqEnabled = false;
    bool irqCycleMode = false;
    uint8_t prescaler = 0;  // CPU cycles since the last clock in cycle mode, 0-3

    Rambo1() {
        // The scanline clock at dot 256, the cycle mode counted over runs.
        capabilities = kWatchesPpuBus | kCountsDots | kRaisesIrq;
        ppuWatchDot = 256;
    }

    void placePrgBanks(CPU& cpu) override {
        placePrg(cpu);
        copyPrgBank(cpu, 0xE000, lastPrgBank(*cpu.rom, 8), 0x2000);
    }
    void placeChrBanks(PPU& ppu) override {
        horizontal = ppu.mirroring == 0;
        placeChr(ppu);
    }

    void cpuWriteHook(const MapperContext& context, uint16_t address, uint8_t& value) override {
        if (address < 0x8000) return;
        CPU& cpu = *context.cpu;
        const bool odd = address & 1;
        switch (address & 0xE000) {
            case 0x8000:
                if (!odd) {
                    bankSelect = value;
                } else {
                    const int r = bankSelect & 0x0F;
                    if (r < 6) chrRegs[r] = value;
                    else if (r < 8) prgRegs[r - 6] = value;
                    else if (r < 10) chrRegs[r - 2] = value;
                    else if (r == 15) prgRegs[2] = value;
                }
                placePrg(cpu);
                placeChr(*context.ppu);
                return;
            case 0xA000:
                if (!odd) {
                    horizontal = value & 1;
                    PPU& ppu = *context.ppu;
                    if (ppu.rom->mirroring != 2) ppu.mirroring = horizontal ? 0 : 1;
                }
                return;
            case 0xC000:
                if (!odd) {
                    irqLatch = value;
                } else {
                    irqCycleMode = value & 1;
                    irqReload = true;
                    prescaler = 0;
                }
                break;
            default: irqEnabled = odd; break;  // disabling leaves a raised IRQ line raised
        }
        // IRQ may now come sooner than the frame loop was told: it stops
        // after this instruction and asks again.
        cpu.runEnd = 0;
    }

    // Both paths call this at dot 256 (the literal one at every dot too):
    // the scanline clock, and in cycle mode the CPU cycle a dot completes.
    void ppuCycleHook(const MapperContext& context) override {
        const PPU& ppu = *context.ppu;
        if (irqCycleMode) {
            // No CPU cycle ends at this dot (every third on NTSC).
            const CPU& cpu = *context.cpu;
            if (cpu.cyclesEndedBy(ppu.totalCycles) == cpu.cyclesEndedBy(ppu.totalCycles - 1)) return;
            countCycles(context, 1);
            ++cyclesCountedAtWatch;
            return;
        }
        if (mmc3ClocksLine(ppu)) clock(context, 1);
    }

    // The fast path's run of dots: the CPU cycles completed in it, less the
    // one the watch-dot hook counted at each dot 256 of the run.
    void countDots(const MapperContext& context, uint64_t dots) override {
        const uint64_t end = context.ppu->totalCycles;
        const uint64_t cycles = context.cpu->cyclesEndedBy(end) - context.cpu->cyclesEndedBy(end - dots);
        const uint64_t counted = std::min(cycles, cyclesCountedAtWatch);
        cyclesCountedAtWatch = 0;
        if (irqCycleMode) countCycles(context, cycles - counted);
    }

    // In cycle mode: the clocks to the one that brings the counter to 0,
    // the first of them 4 - prescaler cycles away, each cycle ending one to
    // three dots from now. Scanline mode raises IRQ at the watch dot, where
    // the frame loop stops anyway. Writes to the IRQ registers end the
    // CPU's run, so this need not count them.
    uint64_t dotsUntilIrq() const override {
        if (!irqCycleMode || !irqEnabled) return kNoIrq;
        uint64_t clocks;
        if (irqReload) clocks = uint64_t{irqLatch} + 2;
        else if (irqCounter != 0) clocks = irqCounter;
        else if (irqLatch != 0) clocks = uint64_t{irqLatch} + 1;
        else return kNoIrq;
        const uint64_t cycles = (4u - prescaler) + 4 * (clocks - 1);
        return 3 * (cycles - 1) + 1;
    }

    template <typename Io>
    void record(Io& io) {
        io.number("rambo1.bankSelect", bankSelect);
        for (int n = 0; n < 8; ++n) io.number(kChrNames[n], chrRegs[n]);
        io.number("rambo1.prgRegs[0]", prgRegs[0]);
        io.number("rambo1.prgRegs[1]", prgRegs[1]);
        io.number("rambo1.prgRegs[2]", prgRegs[2]);
        io.flag("rambo1.horizontal", horizontal);
        io.number("rambo1.irqLatch", irqLatch);
        io.number("rambo1.irqCounter", irqCounter, uint16_t{0}, uint16_t{256});
        io.flag("rambo1.irqReload", irqReload);
        io.flag("rambo1.irqEnabled", irqEnabled);
        io.flag("rambo1.irqCycleMode", irqCycleMode);
        io.number("rambo1.prescaler", prescaler, uint8_t{0}, uint8_t{3});
    }
    void fields(StateFields& io) override { record(io); }
    void fields(BoardFields& io) override { record(io); }

    void writeStateBlock(const MapperContext&, uint8_t* block) override {
        block[0] = bankSelect;
        for (int n = 0; n < 8; ++n) block[1 + n] = chrRegs[n];
        for (int n = 0; n < 3; ++n) block[9 + n] = prgRegs[n];
        block[12] = horizontal;
        block[13] = irqLatch;
        block[14] = static_cast<uint8_t>(irqCounter);
        block[15] = static_cast<uint8_t>(irqCounter >> 8);
        block[16] = static_cast<uint8_t>(irqReload | irqEnabled << 1 | irqCycleMode << 2);
        block[17] = prescaler;
    }
    void readStateBlock(const MapperContext& context, const uint8_t* block) override {
        bankSelect = block[0];
        for (int n = 0; n < 8; ++n) chrRegs[n] = block[1 + n];
        for (int n = 0; n < 3; ++n) prgRegs[n] = block[9 + n];
        horizontal = block[12] & 1;
        irqLatch = block[13];
        irqCounter = static_cast<uint16_t>(std::min(block[14] | block[15] << 8, 256));
        irqReload = block[16] & 1;
        irqEnabled = block[16] & 2;
        irqCycleMode = block[16] & 4;
        prescaler = block[17] & 3;
        placePrg(*context.cpu);
        placeChr(*context.ppu);
    }

private:
    static constexpr const char* kChrNames[8] = {"rambo1.chrRegs[0]", "rambo1.chrRegs[1]", "rambo1.chrRegs[2]",
                                                 "rambo1.chrRegs[3]", "rambo1.chrRegs[4]", "rambo1.chrRegs[5]",
                                                 "rambo1.chrRegs[6]", "rambo1.chrRegs[7]"};
    // Not part of the record: zero between runs of the fast path, which
    // alone calls countDots.
    uint64_t cyclesCountedAtWatch = 0;

    // R6 at $8000 (or $C000 with bit 6), R7 at $A000, RF at $C000 (or $8000).
    void placePrg(CPU& cpu) {
        const bool swap = bankSelect & 0x40;
        copyPrgBank(cpu, 0x8000, (swap ? prgRegs[2] : prgRegs[0]) * 8, 0x2000);
        copyPrgBank(cpu, 0xA000, prgRegs[1] * 8, 0x2000);
        copyPrgBank(cpu, 0xC000, (swap ? prgRegs[0] : prgRegs[2]) * 8, 0x2000);
    }

    // The eight 1 KiB windows of the lower pattern table (the upper one with
    // bit 7): R0 and R1 as 2 KiB banks (low bit ignored), or with bit 5
    // R0, R8, R1, R9 as 1 KiB ones; R2-R5 the other half.
    void placeChr(PPU& ppu) {
        if (ppu.rom->mirroring != 2) ppu.mirroring = horizontal ? 0 : 1;
        if (ppu.rom->chrSize == 0) return;
        const uint16_t flip = (bankSelect & 0x80) ? 0x1000 : 0;
        int banks[8];
        if (bankSelect & 0x20) {
            banks[0] = chrRegs[0], banks[1] = chrRegs[6], banks[2] = chrRegs[1], banks[3] = chrRegs[7];
        } else {
            banks[0] = chrRegs[0] & 0xFE, banks[1] = chrRegs[0] | 1;
            banks[2] = chrRegs[1] & 0xFE, banks[3] = chrRegs[1] | 1;
        }
        for (int n = 0; n < 4; ++n) banks[4 + n] = chrRegs[2 + n];
        for (int n = 0; n < 8; ++n) copyChrBank(ppu, static_cast<uint16_t>((n * 0x400) ^ flip), banks[n], 0x400);
    }

    void countCycles(const MapperContext& context, uint64_t cycles) {
        const uint64_t total = prescaler + cycles;
        prescaler = static_cast<uint8_t>(total % 4);
        clock(context, total / 4);
    }

    // `clocks` clocks of the counter at once: IRQ once if any of them
    // brought it to 0 (the CPU takes none meanwhile).
    void clock(const MapperContext& context, uint64_t clocks) {
        if (clocks == 0) return;
        if (irqReload) {
            irqReload = false;
            irqCounter = static_cast<uint16_t>(irqLatch + 1);
            --clocks;
        }
        if (irqCounter != 0) {
            if (clocks < irqCounter) {
                irqCounter = static_cast<uint16_t>(irqCounter - clocks);
                return;
            }
            clocks -= irqCounter;
            irqCounter = 0;
            if (irqEnabled) context.cpu->irqPending = 1;
        }
        // From 0: a reload to the latch, then down to 0 again, latch + 1
        // clocks a round (a latch of 0 keeps it at 0, raising nothing).
        if (clocks == 0 || irqLatch == 0) return;
        const uint64_t round = uint64_t{irqLatch} + 1;
        if (clocks >= round && irqEnabled) context.cpu->irqPending = 1;
        const uint64_t rest = clocks % round;
        irqCounter = rest == 0 ? 0 : static_cast<uint16_t>(irqLatch - (rest - 1));
    }
};

}  // namespace

std::unique_ptr<Mapper> makeRambo1() { return std::make_unique<Rambo1>(); }

}  // namespace NES
