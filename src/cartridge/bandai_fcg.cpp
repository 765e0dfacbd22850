// The Bandai FCG boards: mapper 16 (the FCG-1/2 chips and the LZ93D50 with
// no EEPROM or a 24C02), 153 (the LZ93D50 with 8 KiB of battery-backed
// RAM and 512 KiB of PRG ROM) and 159 (the LZ93D50 with an X24C01).
//
// Sixteen registers, repeated every 16 bytes: $x000-$x007 the 1 KiB CHR
// banks, $x008 the 16 KiB PRG bank at $8000 (the last bank fixed at
// $C000), $x009 the mirroring, $x00A the IRQ control, $x00B-$x00C the IRQ
// counter's low and high byte, $x00D the EEPROM's lines (SCL bit 5, SDA
// bit 6, bit 7 releases SDA for the EEPROM to drive) or, on 153, the RAM
// enable (bit 5). The FCG-1/2 answers at $6000-$7FFF and writes its counter
// directly; the LZ93D50 answers at $8000-$FFFF, its $x00B-$x00C write a
// latch that $x00A copies into the counter. NES 2.0 submapper 4 is the
// FCG-1/2, 5 the LZ93D50; an iNES 1.0 header (or submapper 0) says neither,
// so both answer, each in its own range, which runs the games of either
// chip. The counter counts CPU cycles down while enabled and raises IRQ
// as it reaches 0 (and, counting on, every 65536 cycles after); a $x00A
// write that enables it at 0 raises IRQ at once.
//
// The EEPROM's data output is read at $6000-$7FFF bit 4. The other bits
// there are open bus on the boards, read here as 0. On 153, bits 0 of the
// first four CHR registers pick the 256 KiB half of the PRG ROM: the chip
// takes it from whichever register the PPU's A10-A11 select, and games
// write the four alike; here the last one written picks it. 153's RAM,
// while disabled, takes no writes but still shows its bytes (open bus on
// the board).
#include <cstring>
#include <memory>

#include "cartridge/board_fields.h"
#include "cartridge/loading.h"
#include "cartridge/nametables.h"
#include "cartridge/rom.h"
#include "cartridge/serial_eeprom.h"
#include "cpu/cpu.h"
#include "ppu/ppu.h"
#include "state/state_fields.h"

namespace NES {

namespace {

// $x009's four values as nametable layouts: vertical, horizontal, page A
// everywhere, page B everywhere.
constexpr uint8_t kLayouts[4] = {0xA, 0xC, 0x0, 0xF};

constexpr const char* kChrNames[8] = {"fcg.chrBanks[0]", "fcg.chrBanks[1]", "fcg.chrBanks[2]", "fcg.chrBanks[3]",
                                      "fcg.chrBanks[4]", "fcg.chrBanks[5]", "fcg.chrBanks[6]", "fcg.chrBanks[7]"};

enum class Board : uint8_t { k16, k153, k159 };

class BandaiFCG final : public Mapper {
public:
    uint8_t chrBanks[8] = {};
    uint8_t prgBank = 0;        // $x008, 0-15 (0-15 within the half on 153)
    uint8_t mirroringMode = 0;  // $x009, 0-3
    bool irqEnabled = false;    // $x00A bit 0
    uint16_t irqCounter = 0;
    uint16_t irqLatch = 0;  // the LZ93D50's $x00B-$x00C
    uint8_t control = 0;    // the last $x00D value (bits 5-7)
    uint8_t half = 0;       // 153: the 256 KiB half, 0-1
    SerialEeprom eeprom;

    explicit BandaiFCG(Board board) : board_(board) {
        capabilities = kCountsDots | kRaisesIrq;
        // Mapper 16 may be an FCG-1/2, with its registers at $6000-$7FFF.
        if (board == Board::k16) capabilities |= kRegistersBelow8000;
    }

    void prepare(const ROM& rom) override {
        if (board_ == Board::k16) {
            const int32_t sub = rom.isNES20 ? rom.submapper : 0;
            lowRegisters_ = sub != 5;
            highRegisters_ = sub != 4;
            // The 24C02: on the LZ93D50 boards that the header gives
            // battery-backed PRG-RAM, and on every iNES 1.0 one, since
            // those headers do not tell the boards apart.
            hasEeprom_ = highRegisters_ && (!rom.isNES20 || rom.prgNvramSize > 0);
        } else {
            lowRegisters_ = false;
            highRegisters_ = true;
            hasEeprom_ = board_ == Board::k159;
            eeprom.small = true;
        }
    }

    int batteryStores(CPU& cpu, BatteryStore* stores) override {
        if (board_ == Board::k153) return Mapper::batteryStores(cpu, stores);
        if (!hasEeprom_) return 0;
        stores[0] = BatteryStore{"eeprom", eeprom.bytes, eeprom.size()};
        return 1;
    }

    void placePrgBanks(CPU& cpu) override {
        placePrg(cpu);
        mirroringMode = cpu.rom->mirroring == 0 ? 1 : 0;
        if (board_ != Board::k153) publish(cpu);
    }

    void placeChrBanks(PPU& ppu) override {
        if (ppu.rom->chrSize == 0) return;
        for (int n = 0; n < 8; ++n) copyChrBank(ppu, static_cast<uint16_t>(n * 0x400), 0, 0x400);
    }

    void cpuWriteHook(const MapperContext& context, uint16_t address, uint8_t& value) override {
        CPU& cpu = *context.cpu;
        if (address < 0x6000) return;
        const bool low = address < 0x8000;
        const uint8_t written = value;
        if (low) {
            // Only 153's RAM takes writes; elsewhere $6000-$7FFF keeps
            // showing the EEPROM's output.
            if (board_ != Board::k153 || !(control & 0x20)) value = cpu.memory[address];
            if (!lowRegisters_) return;
        } else if (!highRegisters_) {
            return;
        }
        const int reg = address & 0x0F;
        PPU& ppu = *context.ppu;
        switch (reg) {
            case 0x8:
                prgBank = written & 0x0F;
                placePrg(cpu);
                break;
            case 0x9: {
                const uint8_t before = kLayouts[mirroringMode];
                mirroringMode = written & 3;
                arrangeNametables(ppu, before, kLayouts[mirroringMode]);
                break;
            }
            case 0xA:
                irqEnabled = written & 1;
                if (!low) irqCounter = irqLatch;
                if (irqEnabled && irqCounter == 0) cpu.irqPending = 1;
                // IRQ may now come sooner than the frame loop was told: it
                // stops after this instruction and asks again.
                cpu.runEnd = 0;
                break;
            case 0xB:
            case 0xC: {
                const int shift = reg == 0xB ? 0 : 8;
                uint16_t& target = low ? irqCounter : irqLatch;
                target = static_cast<uint16_t>((target & (0xFF00 >> shift)) | written << shift);
                cpu.runEnd = 0;
                break;
            }
            case 0xD:
                if (low) break;  // the FCG-1/2 has no EEPROM lines
                control = written & 0xE0;
                if (hasEeprom_) {
                    const bool before = eeprom.output;
                    eeprom.drive(control & 0x20, (control & 0x80) || (control & 0x40));
                    if (eeprom.output != before) publish(cpu);
                }
                break;
            case 0xE:
            case 0xF: break;
            default:
                if (board_ == Board::k153) {
                    if (reg < 4 && (written & 1) != half) {
                        half = written & 1;
                        placePrg(cpu);
                    }
                    break;
                }
                chrBanks[reg] = written;
                copyChrBank(ppu, static_cast<uint16_t>(reg * 0x400), written, 0x400);
                break;
        }
    }

    // The literal path: every dot, and the counter moves on the dot that
    // completes a CPU cycle (three dots each).
    void ppuCycleHook(const MapperContext& context) override {
        if (!irqEnabled || context.ppu->totalCycles % 3 != 0) return;
        if (--irqCounter == 0) context.cpu->irqPending = 1;
    }

    // The same over a run of dots: the CPU cycles completed in it, IRQ once
    // if the count reached 0 on the way (the CPU takes none during the run).
    void countDots(const MapperContext& context, uint64_t dots) override {
        if (!irqEnabled) return;
        const uint64_t end = context.ppu->totalCycles;
        const uint64_t cycles = context.cpu->cyclesEndedBy(end) - context.cpu->cyclesEndedBy(end - dots);
        if (cycles >= cyclesToZero()) context.cpu->irqPending = 1;
        irqCounter = static_cast<uint16_t>(irqCounter - cycles);
    }

    // The count reaches 0 at the end of cyclesToZero() CPU cycles, the
    // first of which ends one to three dots from now. Writes that move it
    // sooner end the CPU's run (cpuWriteHook), so this need not count them.
    uint64_t dotsUntilIrq() const override {
        if (!irqEnabled) return kNoIrq;
        return 3 * (cyclesToZero() - 1) + 1;
    }

    template <typename Io>
    void record(Io& io) {
        if (board_ != Board::k153) {
            for (int n = 0; n < 8; ++n) io.number(kChrNames[n], chrBanks[n]);
        }
        io.number("fcg.prgBank", prgBank, uint8_t{0}, uint8_t{15});
        io.number("fcg.mirroringMode", mirroringMode, uint8_t{0}, uint8_t{3});
        io.flag("fcg.irqEnabled", irqEnabled);
        io.number("fcg.irqCounter", irqCounter);
        if (highRegisters_) io.number("fcg.irqLatch", irqLatch);
        if (highRegisters_) io.number("fcg.control", control, uint8_t{0}, uint8_t{0xE0});
        if (board_ == Board::k153) io.number("fcg.half", half, uint8_t{0}, uint8_t{1});
        if (!hasEeprom_) return;
        const uint8_t top = static_cast<uint8_t>(eeprom.size() - 1);
        io.number("fcg.eepromPhase", eeprom.phase, uint8_t{0}, uint8_t{SerialEeprom::kIgnore});
        io.number("fcg.eepromBitCount", eeprom.bitCount, uint8_t{0}, uint8_t{9});
        io.number("fcg.eepromShift", eeprom.shift);
        io.number("fcg.eepromAddress", eeprom.address, uint8_t{0}, top);
        io.flag("fcg.eepromClock", eeprom.clock);
        io.flag("fcg.eepromData", eeprom.data);
        io.flag("fcg.eepromOutput", eeprom.output);
        io.flag("fcg.eepromHostAcked", eeprom.hostAcked);
        io.block("fcg.eepromBytes", eeprom.bytes);
    }
    void fields(StateFields& io) override { record(io); }
    void fields(BoardFields& io) override { record(io); }

    // The banks come back with the memory images; the mirroring that shows
    // the slot's nametables is set again from $x009's value. The EEPROM's
    // transfer comes back where it was; its bytes, like a battery's, have
    // no room in a slot and stay as they are.
    void writeStateBlock(const MapperContext&, uint8_t* block) override {
        std::memcpy(block, chrBanks, 8);
        block[8] = prgBank;
        block[9] = mirroringMode;
        block[10] = irqEnabled;
        block[11] = static_cast<uint8_t>(irqCounter);
        block[12] = static_cast<uint8_t>(irqCounter >> 8);
        block[13] = static_cast<uint8_t>(irqLatch);
        block[14] = static_cast<uint8_t>(irqLatch >> 8);
        block[15] = control;
        block[16] = half;
        block[17] = eeprom.phase;
        block[18] = eeprom.bitCount;
        block[19] = eeprom.shift;
        block[20] = eeprom.address;
        block[21] = static_cast<uint8_t>(eeprom.clock | eeprom.data << 1 | eeprom.output << 2 | eeprom.hostAcked << 3);
    }
    void readStateBlock(const MapperContext& context, const uint8_t* block) override {
        if (board_ != Board::k153) std::memcpy(chrBanks, block, 8);
        prgBank = block[8] & 0x0F;
        mirroringMode = block[9] & 3;
        irqEnabled = block[10] & 1;
        irqCounter = static_cast<uint16_t>(block[11] | block[12] << 8);
        if (highRegisters_) {
            irqLatch = static_cast<uint16_t>(block[13] | block[14] << 8);
            control = block[15] & 0xE0;
        }
        if (board_ == Board::k153) half = block[16] & 1;
        if (hasEeprom_) {
            eeprom.phase = block[17] <= SerialEeprom::kIgnore ? block[17] : uint8_t{SerialEeprom::kIdle};
            eeprom.bitCount = block[18] <= 9 ? block[18] : uint8_t{0};
            eeprom.shift = block[19];
            eeprom.address = static_cast<uint8_t>(block[20] & (eeprom.size() - 1));
            eeprom.clock = block[21] & 1;
            eeprom.data = block[21] & 2;
            eeprom.output = block[21] & 4;
            eeprom.hostAcked = block[21] & 8;
            publish(*context.cpu);
        }
        context.ppu->mirroring = nametableMode(kLayouts[mirroringMode]);
    }

private:
    Board board_;
    bool lowRegisters_ = false;
    bool highRegisters_ = true;
    bool hasEeprom_ = false;

    uint64_t cyclesToZero() const { return irqCounter != 0 ? irqCounter : 0x10000; }

    void placePrg(CPU& cpu) {
        const int64_t base = board_ == Board::k153 ? int64_t{half} * 256 : 0;
        const int64_t last =
            board_ == Board::k153 && cpu.rom->prgSize > 256 * 1024 ? base + 256 - 16 : lastPrgBank(*cpu.rom, 16);
        copyPrgBank(cpu, 0x8000, base + prgBank * 16, 0x4000);
        copyPrgBank(cpu, 0xC000, last, 0x4000);
    }

    // The EEPROM's output, as every byte of $6000-$7FFF shows it.
    void publish(CPU& cpu) const {
        std::memset(cpu.memory + 0x6000, hasEeprom_ && eeprom.output ? 0x10 : 0x00, 0x2000);
    }
};

}  // namespace

std::unique_ptr<Mapper> makeBandaiFCG() { return std::make_unique<BandaiFCG>(Board::k16); }
std::unique_ptr<Mapper> makeBandaiFCGRam() { return std::make_unique<BandaiFCG>(Board::k153); }
std::unique_ptr<Mapper> makeBandaiFCG24C01() { return std::make_unique<BandaiFCG>(Board::k159); }

}  // namespace NES
