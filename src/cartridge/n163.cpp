// Mapper 19, Namco 163 (and the 129, the same chip without sound): three
// 8 KiB PRG banks at $8000, $A000 and $C000 ($E000-$E7FF, $E800-$EFFF,
// $F000-$F7FF, bits 0-5) beside the fixed last 8 KiB, eight 1 KiB CHR
// banks ($8000-$BFFF, one register a $800), four nametable registers
// ($C000-$DFFF, one a $800), a 15-bit IRQ counter of CPU cycles
// ($5000-$57FF its low byte, $5800-$5FFF its high seven bits and the
// enable in bit 7, both read back), and 128 bytes of internal RAM reached
// through the data port at $4800-$4FFF with the address at $F800-$FFFF
// (bit 7 steps it on after each data access). The RAM holds the wavetable
// sound's waves and channel registers; a battery cartridge keeps it (file
// "internal") beside the PRG-RAM ("ram").
//
// Not emulated: nametables from CHR ROM (a nametable register below $E0
// shows the nametable RAM page of its bit 0, as $E0-$FF do), CHR banks of
// nametable RAM (a CHR register at $E0-$FF shows that CHR ROM bank, $E800
// bits 6-7 are kept but change nothing), and the PRG-RAM write protection
// in $F800's high bits (the RAM always takes writes).
#include <cstring>
#include <memory>

#include "apu/apu.h"
#include "cartridge/board_fields.h"
#include "cartridge/loading.h"
#include "cartridge/nametables.h"
#include "cartridge/rom.h"
#include "cpu/cpu.h"
#include "ppu/ppu.h"
#include "state/state_fields.h"

namespace NES {

namespace {

// The sound: up to eight channels, each eight bytes of the internal RAM
// ($40 + 8n for channel n): frequency low, phase low, frequency middle,
// phase middle, the length and frequency high (bits 2-7 the length as
// 256 - 4L samples, bits 0-1 the frequency's top bits), phase high, the
// wave's first sample, and the volume (bits 0-3; $7F bits 4-6 are the
// number of channels less one). Samples are the RAM's nibbles, the low one
// of each byte first.
//
// The chip updates one channel every 15 CPU cycles, from channel 7
// downwards through the enabled ones (7 - count + 1 .. 7) and round again:
// the 24-bit phase takes the 18-bit frequency and wraps at the length
// (in units of 2^16), and its top byte plus the wave's start picks the
// sample. A channel's output is (sample - 8) x volume: the midpoint of
// the 4-bit sample is silence, so a quiet chip adds no offset. The real
// chip plays the channels one after another through one DAC; here the
// output is their average, the usual simplification, which leaves out the
// whine at the switching rate.
//
// Its level against the APU varies between cartridges (their mixing
// resistors); the lowest documented group is about 12 dB louder than the
// APU, taken here: one channel at volume 15 swinging over the whole sample
// range (225 steps) is 3.98 times (12 dB) the swing of an APU pulse at
// volume 15 in the mixer (15 x 0.00752 of full scale).
constexpr float kN163Step = 15 * 0.00752f * 3.98107f / 225;
constexpr int kUpdateCycles = 15;

struct N163Sound final : ExpansionSound {
    uint8_t ram[128] = {};
    bool disabled = false;  // $E000 bit 6: no updates, no output
    uint8_t tick = 0;       // 0-14: CPU cycles since the last channel update
    uint8_t slot = 0;       // 0-7: the next update is of channel 7 - slot
    // The CPU cycle the chip has been stepped to, modulo 2^32.
    uint32_t reachedCycle = 0;

    int channelCount() const { return ((ram[0x7F] >> 4) & 7) + 1; }

    float levelAt(int64_t cpuCycle) override {
        advanceTo(cpuCycle);
        if (disabled) return 0.0f;
        const int count = channelCount();
        int sum = 0;
        for (int channel = 8 - count; channel < 8; ++channel) sum += output(channel);
        return static_cast<float>(sum) * kN163Step / static_cast<float>(count);
    }

    int output(int channel) const {
        const uint8_t* at = ram + 0x40 + 8 * channel;
        const int sample = (at[5] + at[6]) & 0xFF;
        const int nibble = (ram[sample >> 1] >> ((sample & 1) * 4)) & 15;
        return (nibble - 8) * (at[7] & 15);
    }

    // Steps the chip over the cycles since the last call; a count that went
    // back (the CPU's clock restarted) is the new starting point.
    void advanceTo(int64_t cpuCycle) {
        const uint32_t target = static_cast<uint32_t>(cpuCycle);
        const int32_t elapsed = static_cast<int32_t>(target - reachedCycle);
        if (elapsed <= 0) {
            if (elapsed < 0) reachedCycle = target;
            return;
        }
        reachedCycle = target;
        if (disabled) return;
        uint32_t cycles = static_cast<uint32_t>(elapsed) + tick;
        while (cycles >= kUpdateCycles) {
            cycles -= kUpdateCycles;
            update();
        }
        tick = static_cast<uint8_t>(cycles);
    }

    void update() {
        const int count = channelCount();
        if (slot >= count) slot = 0;
        uint8_t* at = ram + 0x40 + 8 * (7 - slot);
        const uint32_t frequency = at[0] | at[2] << 8 | (at[4] & 3u) << 16;
        const uint32_t length = (256u - (at[4] & 0xFC)) << 16;
        uint32_t phase = at[1] | at[3] << 8 | uint32_t{at[5]} << 16;
        phase = (phase + frequency) % length;
        at[1] = static_cast<uint8_t>(phase);
        at[3] = static_cast<uint8_t>(phase >> 8);
        at[5] = static_cast<uint8_t>(phase >> 16);
        slot = static_cast<uint8_t>(slot + 1 >= count ? 0 : slot + 1);
    }

    void setDisabled(int64_t cpuCycle, bool value) {
        advanceTo(cpuCycle);
        disabled = value;
    }
    void store(int64_t cpuCycle, uint8_t address, uint8_t value) {
        advanceTo(cpuCycle);
        ram[address & 0x7F] = value;
    }

    template <typename Io>
    void record(Io& io) {
        io.block("n163.ram", ram);
        io.flag("n163.soundDisabled", disabled);
        io.number("n163.soundTick", tick, uint8_t{0}, uint8_t{kUpdateCycles - 1});
        io.number("n163.soundSlot", slot, uint8_t{0}, uint8_t{7});
        io.number("n163.soundCycle", reachedCycle);
    }
    void fields(BoardFields& io) override { record(io); }
};

class N163 final : public Mapper {
public:
    uint8_t prgBanks[3] = {0, 0, 0};  // 0-63: $8000, $A000, $C000
    uint8_t chrBanks[8] = {};
    uint8_t nametables[4] = {0xE0, 0xE0, 0xE0, 0xE0};
    uint8_t chrRamControl = 0;  // $E800 bits 6-7
    uint8_t address = 0;        // $F800: bits 0-6 the RAM address, bit 7 the auto-increment
    uint16_t irqCounter = 0;    // 0-$7FFF
    bool irqEnabled = false;
    N163Sound sound;

    N163() { capabilities = kCountsDots | kRaisesIrq | kExpansionAudio | kRegistersBelow8000 | kServesRegisterReads; }

    ExpansionSound* expansionSound() override { return &sound; }

    int batteryStores(CPU& cpu, BatteryStore* stores) override {
        const int count = Mapper::batteryStores(cpu, stores);
        if (count == 0) return 0;
        stores[count] = BatteryStore{"internal", sound.ram, sizeof sound.ram};
        return count + 1;
    }

    void placePrgBanks(CPU& cpu) override {
        for (int n = 0; n < 3; ++n) copyPrgBank(cpu, static_cast<uint16_t>(0x8000 + n * 0x2000), 0, 0x2000);
        copyPrgBank(cpu, 0xE000, lastPrgBank(*cpu.rom, 8), 0x2000);
        // The header's mirroring: horizontal (0) shows page A at $2000 and
        // $2400, vertical at $2000 and $2800.
        const uint8_t horizontal = cpu.rom->mirroring == 0 ? 1 : 0;
        nametables[0] = 0xE0;
        nametables[1] = static_cast<uint8_t>(0xE0 | (horizontal ^ 1));
        nametables[2] = static_cast<uint8_t>(0xE0 | horizontal);
        nametables[3] = 0xE1;
    }

    void placeChrBanks(PPU& ppu) override {
        for (int n = 0; n < 8; ++n) copyChrBank(ppu, static_cast<uint16_t>(n * 0x400), 0, 0x400);
    }

    // The registers read back: the counter as it stands, the RAM byte at
    // the address.
    void publishRegister(const MapperContext& context, uint16_t at) override {
        uint8_t& cell = context.cpu->memory[at];
        if (at < 0x5000) cell = sound.ram[address & 0x7F];
        else if (at < 0x5800) cell = static_cast<uint8_t>(irqCounter);
        else cell = static_cast<uint8_t>(irqCounter >> 8 | irqEnabled << 7);
    }
    void cpuReadHook(const MapperContext&, uint16_t at) override {
        if (at < 0x5000) stepAddress();
    }

    void cpuWriteHook(const MapperContext& context, uint16_t at, uint8_t& value) override {
        CPU& cpu = *context.cpu;
        // A layout no mirroring mode folds keeps a copy of a page in each
        // nametable that shows it.
        if (at == 0x2007 && context.ppu->mirroring == 2) mirrorNametableWrite(*context.ppu, layout());
        if (at < 0x4800 || (at >= 0x6000 && at < 0x8000)) return;
        if (at < 0x5000) {
            sound.store(cpu.stepStartCycles, address, value);
            stepAddress();
            return;
        }
        if (at < 0x6000) {
            if (at < 0x5800) irqCounter = static_cast<uint16_t>((irqCounter & 0x7F00) | value);
            else {
                irqCounter = static_cast<uint16_t>((irqCounter & 0x00FF) | (value & 0x7F) << 8);
                irqEnabled = value & 0x80;
            }
            cpu.irqPending = 0;
            // IRQ may now come sooner than the frame loop was told.
            cpu.runEnd = 0;
            return;
        }
        const int reg = (at - 0x8000) >> 11;  // 0-15, one a $800
        if (reg < 8) {
            chrBanks[reg] = value;
            copyChrBank(*context.ppu, static_cast<uint16_t>(reg * 0x400), value, 0x400);
        } else if (reg < 12) {
            const uint8_t before = layout();
            nametables[reg - 8] = value;
            arrangeNametables(*context.ppu, before, layout());
        } else if (reg == 12) {
            sound.setDisabled(cpu.stepStartCycles, value & 0x40);
            setPrg(cpu, 0, value);
        } else if (reg == 13) {
            chrRamControl = value & 0xC0;
            setPrg(cpu, 1, value);
        } else if (reg == 14) {
            setPrg(cpu, 2, value);
        } else {
            address = value;
        }
    }

    // The literal path: the counter moves on the dot that completes a CPU
    // cycle, and stops at $7FFF with IRQ.
    void ppuCycleHook(const MapperContext& context) override {
        if (!irqEnabled || irqCounter == 0x7FFF || context.ppu->totalCycles % 3 != 0) return;
        if (++irqCounter == 0x7FFF) context.cpu->irqPending = 1;
    }

    void countDots(const MapperContext& context, uint64_t dots) override {
        if (!irqEnabled || irqCounter == 0x7FFF) return;
        const uint64_t end = context.ppu->totalCycles;
        const uint64_t cycles = context.cpu->cyclesEndedBy(end) - context.cpu->cyclesEndedBy(end - dots);
        if (cycles >= uint64_t{0x7FFF} - irqCounter) {
            irqCounter = 0x7FFF;
            context.cpu->irqPending = 1;
        } else {
            irqCounter = static_cast<uint16_t>(irqCounter + cycles);
        }
    }

    // $7FFF - counter CPU cycles, the first of which ends one to three dots
    // from now.
    uint64_t dotsUntilIrq() const override {
        if (!irqEnabled || irqCounter == 0x7FFF) return kNoIrq;
        return 3 * (uint64_t{0x7FFF} - irqCounter - 1) + 1;
    }

    template <typename Io>
    void record(Io& io) {
        io.number("n163.prgBanks[0]", prgBanks[0], uint8_t{0}, uint8_t{63});
        io.number("n163.prgBanks[1]", prgBanks[1], uint8_t{0}, uint8_t{63});
        io.number("n163.prgBanks[2]", prgBanks[2], uint8_t{0}, uint8_t{63});
        for (int n = 0; n < 8; ++n) io.number(kChrNames[n], chrBanks[n]);
        for (int n = 0; n < 4; ++n) io.number(kNametableNames[n], nametables[n]);
        io.number("n163.chrRamControl", chrRamControl);
        io.number("n163.address", address);
        io.number("n163.irqCounter", irqCounter, uint16_t{0}, uint16_t{0x7FFF});
        io.flag("n163.irqEnabled", irqEnabled);
        sound.record(io);
    }
    void fields(StateFields& io) override { record(io); }
    void fields(BoardFields& io) override { record(io); }

    // 150 bytes: the registers, then the internal RAM. The banks come back
    // with the memory images; the nametable layout is set again from the
    // registers. The cycle reached is not kept: the chip goes on from the
    // CPU's cycle.
    void writeStateBlock(const MapperContext&, uint8_t* block) override {
        for (int n = 0; n < 3; ++n) block[n] = prgBanks[n];
        for (int n = 0; n < 8; ++n) block[3 + n] = chrBanks[n];
        for (int n = 0; n < 4; ++n) block[11 + n] = nametables[n];
        block[15] = chrRamControl;
        block[16] = address;
        block[17] = static_cast<uint8_t>(irqCounter);
        block[18] = static_cast<uint8_t>(irqCounter >> 8 | irqEnabled << 7);
        block[19] = static_cast<uint8_t>(sound.disabled);
        block[20] = sound.tick;
        block[21] = sound.slot;
        std::memcpy(block + 22, sound.ram, sizeof sound.ram);
    }
    void readStateBlock(const MapperContext& context, const uint8_t* block) override {
        for (int n = 0; n < 3; ++n) prgBanks[n] = block[n] & 0x3F;
        for (int n = 0; n < 8; ++n) chrBanks[n] = block[3 + n];
        for (int n = 0; n < 4; ++n) nametables[n] = block[11 + n];
        chrRamControl = block[15] & 0xC0;
        address = block[16];
        irqCounter = static_cast<uint16_t>((block[18] & 0x7F) << 8 | block[17]);
        irqEnabled = block[18] & 0x80;
        sound.disabled = block[19] & 1;
        sound.tick = static_cast<uint8_t>(block[20] % kUpdateCycles);
        sound.slot = block[21] & 7;
        std::memcpy(sound.ram, block + 22, sizeof sound.ram);
        sound.reachedCycle = static_cast<uint32_t>(context.cpu->cycles);
        context.ppu->mirroring = nametableMode(layout());
    }

private:
    static constexpr const char* kChrNames[8] = {"n163.chrBanks[0]", "n163.chrBanks[1]", "n163.chrBanks[2]",
                                                 "n163.chrBanks[3]", "n163.chrBanks[4]", "n163.chrBanks[5]",
                                                 "n163.chrBanks[6]", "n163.chrBanks[7]"};
    static constexpr const char* kNametableNames[4] = {"n163.nametables[0]", "n163.nametables[1]", "n163.nametables[2]",
                                                       "n163.nametables[3]"};

    uint8_t layout() const {
        return static_cast<uint8_t>((nametables[0] & 1) | (nametables[1] & 1) << 1 | (nametables[2] & 1) << 2 |
                                    (nametables[3] & 1) << 3);
    }

    void stepAddress() {
        if (address & 0x80) address = static_cast<uint8_t>(0x80 | ((address + 1) & 0x7F));
    }

    void setPrg(CPU& cpu, int n, uint8_t value) {
        prgBanks[n] = value & 0x3F;
        copyPrgBank(cpu, static_cast<uint16_t>(0x8000 + n * 0x2000), prgBanks[n] * 8, 0x2000);
    }
};

}  // namespace

std::unique_ptr<Mapper> makeN163() { return std::make_unique<N163>(); }

}  // namespace NES
