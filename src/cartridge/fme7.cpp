// Mapper 69, Sunsoft FME-7 and the 5A/5B: a command register at $8000 and
// its parameter at $A000. Commands 0-7 pick 1 KiB CHR banks, 8 what $6000
// shows (RAM or a PRG ROM bank), 9-B the 8 KiB PRG banks at $8000-$DFFF
// ($E000 holds the last), C the mirroring, D-F a 16-bit counter of CPU
// cycles that raises IRQ as it wraps from 0 to $FFFF. The 5B's sound chip
// (a YM2149F) takes its register number at $C000 and the value at $E000;
// an FME-7 or 5A cartridge never writes there, and a silent chip costs the
// APU one test a sample.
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

// Command C's four mirrorings as nametable layouts: vertical, horizontal,
// page A everywhere, page B everywhere.
constexpr uint8_t kLayouts[4] = {0xA, 0xC, 0x0, 0xF};

// The 5B's sound: three square tones, one noise generator and one envelope
// generator, all counted at CPU/16 (the chip's clock divider is on). A tone
// flips each time its counter reaches the 12-bit period (a full wave is 32
// x period CPU cycles); the noise counter's wraps clock a flip-flop whose
// every second flip shifts the 17-bit noise register (new bit 16 = bit 0
// XOR bit 3); the envelope takes one of its 32 steps each time its counter
// reaches the 16-bit period. A period of 0 counts as 1.
//
// Register 7's low six bits disable a channel's tone and noise inputs: a
// disabled input reads 1, so a channel with both disabled holds its volume.
// A channel sounds its level where both inputs are 1: register 8-A's bit 4
// takes the envelope's 5-bit level, otherwise the 4-bit volume V stands for
// level 2V + 1 (0 for V = 0). The DAC is logarithmic: 1.5 dB a level, so
// 3 dB a volume step, level 0 silent.
//
// Level 31 (volume 15) of one channel is set to the swing of an APU pulse
// at volume 15 in the mixer (15 x 0.00752 of full scale), upwards.
constexpr float kFullChannel = 15 * 0.00752f;

struct SunsoftSound final : ExpansionSound {
    uint8_t select = 0;           // $C000: register in the low nibble; a high nibble other than 0 ignores $E000
    uint16_t tonePeriod[3] = {};  // 0-4095
    uint8_t noisePeriod = 0;      // 0-31
    uint8_t mixer = 0;            // register 7, 0-63: tone disables in bits 0-2, noise in 3-5
    uint8_t volume[3] = {};       // registers 8-A, 0-31: bit 4 the envelope
    uint16_t envelopePeriod = 0;
    uint8_t envelopeShape = 0;  // register D, 0-15: continue, attack, alternate, hold
    uint8_t prescaler = 0;      // 0-15: CPU cycles towards the next count
    uint16_t toneCounter[3] = {};
    uint8_t toneOutput = 0;  // bits 0-2
    uint8_t noiseCounter = 0;
    bool noiseFlip = false;
    uint32_t noiseShift = 1;  // 1-$1FFFF
    uint16_t envelopeCounter = 0;
    uint8_t envelopeStep = 0;  // 0-31
    bool envelopeRising = false;
    bool envelopeHolding = false;
    // The CPU cycle the chip has been stepped to, modulo 2^32. While every
    // channel's volume is 0 the chip is not stepped at each sample: its
    // first write after catches it up.
    uint32_t reachedCycle = 0;

    static const float kLevels[32];

    float levelAt(int64_t cpuCycle) override {
        if ((volume[0] | volume[1] | volume[2]) == 0) return 0.0f;
        advanceTo(cpuCycle);
        const uint8_t noiseBits = (noiseShift & 1) ? 7 : 0;
        const uint8_t open = (toneOutput | mixer) & (noiseBits | mixer >> 3);
        const int envelopeLevel = envelopeRising ? envelopeStep : 31 - envelopeStep;
        float sum = 0.0f;
        for (int c = 0; c < 3; ++c) {
            if (!((open >> c) & 1)) continue;
            const uint8_t v = volume[c];
            sum += kLevels[(v & 0x10) ? envelopeLevel : (v & 0x0F) ? 2 * (v & 0x0F) + 1 : 0];
        }
        return sum * kFullChannel;
    }
    void fields(BoardFields& io) override { record(io); }

    void advanceTo(int64_t cpuCycle) {
        const uint32_t target = static_cast<uint32_t>(cpuCycle);
        const int32_t elapsed = static_cast<int32_t>(target - reachedCycle);
        if (elapsed <= 0) {
            if (elapsed < 0) reachedCycle = target;
            return;
        }
        reachedCycle = target;
        const uint32_t cycles = prescaler + static_cast<uint32_t>(elapsed);
        prescaler = static_cast<uint8_t>(cycles & 15);
        const uint32_t counts = cycles >> 4;
        if (counts == 0) return;
        for (int c = 0; c < 3; ++c)
            if (wraps(toneCounter[c], tonePeriod[c], counts) & 1) toneOutput ^= static_cast<uint8_t>(1 << c);
        uint16_t noiseCount = noiseCounter;
        const uint32_t flips = noiseFlip + wraps(noiseCount, noisePeriod, counts);
        noiseCounter = static_cast<uint8_t>(noiseCount);
        noiseFlip = flips & 1;
        // The register repeats every 2^17 - 1 shifts.
        for (uint32_t n = (flips >> 1) % 131071; n > 0; --n)
            noiseShift = (noiseShift >> 1) | ((noiseShift ^ noiseShift >> 3) & 1) << 16;
        if (envelopeHolding) return;
        stepEnvelope(wraps(envelopeCounter, envelopePeriod, counts));
    }

    // $C000 and $E000, at CPU cycle `cpuCycle`.
    void writeSelect(uint8_t value) { select = value; }
    void writeData(int64_t cpuCycle, uint8_t value) {
        if (select & 0xF0) return;
        advanceTo(cpuCycle);
        const int reg = select;
        switch (reg) {
            case 0:
            case 2:
            case 4: tonePeriod[reg >> 1] = static_cast<uint16_t>((tonePeriod[reg >> 1] & 0xF00) | value); break;
            case 1:
            case 3:
            case 5:
                tonePeriod[reg >> 1] = static_cast<uint16_t>((tonePeriod[reg >> 1] & 0xFF) | (value & 0x0F) << 8);
                break;
            case 6: noisePeriod = value & 0x1F; break;
            case 7: mixer = value & 0x3F; break;
            case 8:
            case 9:
            case 10: volume[reg - 8] = value & 0x1F; break;
            case 11: envelopePeriod = static_cast<uint16_t>((envelopePeriod & 0xFF00) | value); break;
            case 12: envelopePeriod = static_cast<uint16_t>((envelopePeriod & 0x00FF) | value << 8); break;
            case 13:
                // A shape write starts the envelope over.
                envelopeShape = value & 0x0F;
                envelopeCounter = 0;
                envelopeStep = 0;
                envelopeRising = envelopeShape & 4;
                envelopeHolding = false;
                break;
            default: break;  // the I/O ports
        }
    }

    template <typename Io>
    void record(Io& io) {
        io.number("fme7.soundSelect", select);
        for (int c = 0; c < 3; ++c) io.number(kTonePeriodNames[c], tonePeriod[c], uint16_t{0}, uint16_t{4095});
        io.number("fme7.noisePeriod", noisePeriod, uint8_t{0}, uint8_t{31});
        io.number("fme7.mixer", mixer, uint8_t{0}, uint8_t{63});
        for (int c = 0; c < 3; ++c) io.number(kVolumeNames[c], volume[c], uint8_t{0}, uint8_t{31});
        io.number("fme7.envelopePeriod", envelopePeriod);
        io.number("fme7.envelopeShape", envelopeShape, uint8_t{0}, uint8_t{15});
        io.number("fme7.soundPrescaler", prescaler, uint8_t{0}, uint8_t{15});
        for (int c = 0; c < 3; ++c) io.number(kToneCounterNames[c], toneCounter[c], uint16_t{0}, uint16_t{4095});
        io.number("fme7.toneOutput", toneOutput, uint8_t{0}, uint8_t{7});
        io.number("fme7.noiseCounter", noiseCounter, uint8_t{0}, uint8_t{31});
        io.flag("fme7.noiseFlip", noiseFlip);
        io.number("fme7.noiseShift", noiseShift, uint32_t{1}, uint32_t{0x1FFFF});
        io.number("fme7.envelopeCounter", envelopeCounter);
        io.number("fme7.envelopeStep", envelopeStep, uint8_t{0}, uint8_t{31});
        io.flag("fme7.envelopeRising", envelopeRising);
        io.flag("fme7.envelopeHolding", envelopeHolding);
        io.number("fme7.soundCycle", reachedCycle);
    }

    // 32 bytes of a slot block, and back, each brought into range as a
    // write would. The cycle reached is not kept: a slot has no clock, and
    // the chip goes on from the CPU's cycle.
    void writeBlock(uint8_t* block) const {
        block[0] = select;
        for (int c = 0; c < 3; ++c) {
            block[1 + 2 * c] = static_cast<uint8_t>(tonePeriod[c]);
            block[2 + 2 * c] = static_cast<uint8_t>(tonePeriod[c] >> 8);
            block[7 + 2 * c] = static_cast<uint8_t>(toneCounter[c]);
            block[8 + 2 * c] = static_cast<uint8_t>(toneCounter[c] >> 8);
            block[13 + c] = volume[c];
        }
        block[16] = noisePeriod;
        block[17] = mixer;
        block[18] = static_cast<uint8_t>(envelopePeriod);
        block[19] = static_cast<uint8_t>(envelopePeriod >> 8);
        block[20] = envelopeShape;
        block[21] = prescaler;
        block[22] = toneOutput;
        block[23] = noiseCounter;
        block[24] = static_cast<uint8_t>(noiseShift);
        block[25] = static_cast<uint8_t>(noiseShift >> 8);
        block[26] = static_cast<uint8_t>((noiseShift >> 16) | noiseFlip << 1);
        block[27] = static_cast<uint8_t>(envelopeCounter);
        block[28] = static_cast<uint8_t>(envelopeCounter >> 8);
        block[29] = envelopeStep;
        block[30] = static_cast<uint8_t>(envelopeRising | envelopeHolding << 1);
    }
    void readBlock(const uint8_t* block, int64_t cpuCycle) {
        select = block[0];
        for (int c = 0; c < 3; ++c) {
            tonePeriod[c] = static_cast<uint16_t>((block[2 + 2 * c] & 0x0F) << 8 | block[1 + 2 * c]);
            toneCounter[c] = static_cast<uint16_t>((block[8 + 2 * c] & 0x0F) << 8 | block[7 + 2 * c]);
            volume[c] = block[13 + c] & 0x1F;
        }
        noisePeriod = block[16] & 0x1F;
        mixer = block[17] & 0x3F;
        envelopePeriod = static_cast<uint16_t>(block[18] | block[19] << 8);
        envelopeShape = block[20] & 0x0F;
        prescaler = block[21] & 15;
        toneOutput = block[22] & 7;
        noiseCounter = block[23] & 0x1F;
        noiseShift = static_cast<uint32_t>(block[24] | block[25] << 8 | (block[26] & 1) << 16);
        if (noiseShift == 0) noiseShift = 1;  // a zero register would never shift a 1 in
        noiseFlip = block[26] & 2;
        envelopeCounter = static_cast<uint16_t>(block[27] | block[28] << 8);
        envelopeStep = block[29] & 31;
        envelopeRising = block[30] & 1;
        envelopeHolding = block[30] & 2;
        reachedCycle = static_cast<uint32_t>(cpuCycle);
    }

private:
    static constexpr const char* kTonePeriodNames[3] = {"fme7.tonePeriod[0]", "fme7.tonePeriod[1]",
                                                        "fme7.tonePeriod[2]"};
    static constexpr const char* kToneCounterNames[3] = {"fme7.toneCounter[0]", "fme7.toneCounter[1]",
                                                         "fme7.toneCounter[2]"};
    static constexpr const char* kVolumeNames[3] = {"fme7.volume[0]", "fme7.volume[1]", "fme7.volume[2]"};

    // A counter at `counter` that counts up once per count and, reaching
    // `period` (0 taken as 1), starts again from 0: over `counts` counts,
    // how often it reached it. A counter already at or past a lowered period
    // reaches it on the next count.
    static uint32_t wraps(uint16_t& counter, uint32_t period, uint32_t counts) {
        if (period == 0) period = 1;
        const uint32_t first = counter >= period ? 1 : period - counter;
        if (counts < first) {
            counter = static_cast<uint16_t>(counter + counts);
            return 0;
        }
        const uint32_t after = counts - first;
        counter = static_cast<uint16_t>(after % period);
        return 1 + after / period;
    }

    // `steps` envelope steps. At the end of a 32-step ramp the envelope
    // drops to 0 and holds (continue clear), holds the ramp's last level
    // flipped by alternate (hold set), turns round (alternate) or starts
    // the ramp again.
    void stepEnvelope(uint32_t steps) {
        while (steps > 0 && !envelopeHolding) {
            const uint32_t left = 31u - envelopeStep;  // steps to the ramp's last level
            if (steps <= left) {
                envelopeStep = static_cast<uint8_t>(envelopeStep + steps);
                return;
            }
            steps -= left + 1;
            const bool cont = envelopeShape & 8, alternate = envelopeShape & 2, hold = envelopeShape & 1;
            if (!cont || hold) {
                // Held: level 31 as a rising ramp's last step, 0 as a falling one's.
                const bool high = cont && (((envelopeShape & 4) != 0) != alternate);
                envelopeRising = high;
                envelopeStep = 31;
                envelopeHolding = true;
                return;
            }
            if (alternate) envelopeRising = !envelopeRising;
            envelopeStep = 0;
            // Whole ramps: only their number's parity matters.
            const uint32_t ramps = steps / 32;
            if (alternate && (ramps & 1)) envelopeRising = !envelopeRising;
            steps -= ramps * 32;
            envelopeStep = static_cast<uint8_t>(steps);
            return;
        }
    }
};

// 10^(-1.5 (31 - level) / 20) for levels 1-31; level 0 is silent.
const float SunsoftSound::kLevels[32] = {0.0f,           0.00562341325f, 0.00668343918f, 0.00794328235f,
                                         0.00944060876f, 0.0112201845f,  0.0133352143f,  0.0158489319f,
                                         0.0188364909f,  0.0223872114f,  0.0266072506f,  0.0316227766f,
                                         0.0375837404f,  0.0446683592f,  0.0530884444f,  0.0630957344f,
                                         0.0749894209f,  0.0891250938f,  0.105925373f,   0.125892541f,
                                         0.149623566f,   0.177827941f,   0.211348904f,   0.251188643f,
                                         0.298538262f,   0.354813389f,   0.421696503f,   0.501187234f,
                                         0.595662144f,   0.707945784f,   0.841395142f,   1.0f};

class FME7 final : public Mapper {
public:
    uint8_t command = 0;           // 0-15
    uint8_t prgRamControl = 0xC0;  // command 8: bit 7 RAM enabled, bit 6 RAM (not ROM), bits 0-5 the ROM bank
    uint8_t mirroringMode = 0;     // command C, 0-3
    bool irqEnabled = false;       // command D bit 0
    bool counterEnabled = false;   // command D bit 7
    uint16_t irqCounter = 0;
    // The program RAM while a ROM bank shows at $6000.
    uint8_t ramAside[0x2000] = {};
    SunsoftSound sound;

    FME7() { capabilities = kCountsDots | kRaisesIrq | kExpansionAudio; }

    ExpansionSound* expansionSound() override { return &sound; }

    // The battery keeps the RAM wherever it is: at $6000-$7FFF, or put aside
    // while a ROM bank shows there.
    int batteryStores(CPU& cpu, BatteryStore* stores) override {
        if (!cpu.rom->hasBattery) return 0;
        stores[0] = BatteryStore{"ram", (prgRamControl & 0x40) ? cpu.memory + 0x6000 : ramAside, sizeof ramAside};
        return 1;
    }

    // The last bank at $E000; $6000 shows the RAM, and the mirroring is the
    // header's until command C.
    void placePrgBanks(CPU& cpu) override {
        copyPrgBank(cpu, 0xE000, lastPrgBank(*cpu.rom, 8), 0x2000);
        mirroringMode = cpu.rom->mirroring == 0 ? 1 : 0;
    }

    void cpuWriteHook(const MapperContext& context, uint16_t address, uint8_t& value) override {
        CPU& cpu = *context.cpu;
        if (address >= 0x6000 && address < 0x8000) {
            // ROM, or RAM not enabled, takes no write.
            if ((prgRamControl & 0xC0) != 0xC0) value = cpu.memory[address];
            return;
        }
        if (address < 0x8000) return;
        if (address >= 0xC000) {  // the 5B's sound
            if (address < 0xE000) sound.writeSelect(value);
            else sound.writeData(cpu.stepStartCycles, value);
            return;
        }
        if (address < 0xA000) {
            command = value & 0x0F;
            return;
        }
        PPU& ppu = *context.ppu;
        switch (command) {
            case 0x8: selectAt6000(cpu, value); break;
            case 0x9:
            case 0xA:
            case 0xB:
                copyPrgBank(cpu, static_cast<uint16_t>(0x8000 + (command - 9) * 0x2000), (value & 0x3F) * 8, 0x2000);
                break;
            case 0xC: {
                const uint8_t before = kLayouts[mirroringMode];
                mirroringMode = value & 3;
                arrangeNametables(ppu, before, kLayouts[mirroringMode]);
                break;
            }
            case 0xD:
            case 0xE:
            case 0xF:
                if (command == 0xD) {
                    irqEnabled = value & 0x01;
                    counterEnabled = value & 0x80;
                } else if (command == 0xE) {
                    irqCounter = static_cast<uint16_t>((irqCounter & 0xFF00) | value);
                } else {
                    irqCounter = static_cast<uint16_t>((irqCounter & 0x00FF) | value << 8);
                }
                // IRQ may now come sooner than the frame loop was told: it
                // stops after this instruction and asks again.
                cpu.runEnd = 0;
                break;
            default: copyChrBank(ppu, static_cast<uint16_t>(command * 0x400), value, 0x400); break;
        }
    }

    // The literal path: every dot, and the counter moves on the dot that
    // completes a CPU cycle (three dots each).
    void ppuCycleHook(const MapperContext& context) override {
        if (!counterEnabled || context.ppu->totalCycles % 3 != 0) return;
        if (irqCounter-- == 0 && irqEnabled) context.cpu->irqPending = 1;
    }

    // The same over a run of dots: the CPU cycles completed in it, IRQ once
    // if the count wrapped on the way (the CPU takes none during the run).
    void countDots(const MapperContext& context, uint64_t dots) override {
        if (!counterEnabled) return;
        const uint64_t end = context.ppu->totalCycles;
        const uint64_t cycles = context.cpu->cyclesEndedBy(end) - context.cpu->cyclesEndedBy(end - dots);
        if (cycles > irqCounter && irqEnabled) context.cpu->irqPending = 1;
        irqCounter = static_cast<uint16_t>(irqCounter - cycles);
    }

    // The wrap comes after counter + 1 CPU cycles, the first of which ends
    // one to three dots from now. Writes that move it sooner end the CPU's
    // run (cpuWriteHook), so this need not count them.
    uint64_t dotsUntilIrq() const override {
        if (!counterEnabled || !irqEnabled) return kNoIrq;
        return 3 * uint64_t{irqCounter} + 1;
    }

    template <typename Io>
    void record(Io& io) {
        io.number("fme7.command", command, uint8_t{0}, uint8_t{15});
        io.number("fme7.prgRamControl", prgRamControl);
        io.number("fme7.mirroringMode", mirroringMode, uint8_t{0}, uint8_t{3});
        io.flag("fme7.irqEnabled", irqEnabled);
        io.flag("fme7.counterEnabled", counterEnabled);
        io.number("fme7.irqCounter", irqCounter);
        io.block("fme7.ramAside", ramAside);
        sound.record(io);
    }
    void fields(StateFields& io) override { record(io); }
    void fields(BoardFields& io) override { record(io); }

    // The banks come back with the memory images; the mirroring that shows
    // the slot's nametables is set again from command C's value. A slot has
    // no room for the RAM put aside while ROM shows at $6000: it stays as
    // it is.
    void writeStateBlock(const MapperContext&, uint8_t* block) override {
        block[0] = command;
        block[1] = prgRamControl;
        block[2] = mirroringMode;
        block[3] = static_cast<uint8_t>(irqEnabled | counterEnabled << 7);
        block[4] = static_cast<uint8_t>(irqCounter);
        block[5] = static_cast<uint8_t>(irqCounter >> 8);
        sound.writeBlock(block + 6);
    }
    void readStateBlock(const MapperContext& context, const uint8_t* block) override {
        command = block[0] & 0x0F;
        prgRamControl = block[1];
        mirroringMode = block[2] & 3;
        irqEnabled = block[3] & 0x01;
        counterEnabled = block[3] & 0x80;
        irqCounter = static_cast<uint16_t>(block[4] | block[5] << 8);
        sound.readBlock(block + 6, context.cpu->cycles);
        context.ppu->mirroring = nametableMode(kLayouts[mirroringMode]);
    }

private:
    // Command 8: RAM or a ROM bank at $6000. The RAM steps aside while ROM
    // shows there and comes back after.
    void selectAt6000(CPU& cpu, uint8_t value) {
        const bool romBefore = !(prgRamControl & 0x40);
        const bool rom = !(value & 0x40);
        if (rom && !romBefore) std::memcpy(ramAside, cpu.memory + 0x6000, sizeof ramAside);
        if (rom) copyPrgBank(cpu, 0x6000, (value & 0x3F) * 8, 0x2000);
        else if (romBefore) std::memcpy(cpu.memory + 0x6000, ramAside, sizeof ramAside);
        prgRamControl = value;
    }
};

}  // namespace

std::unique_ptr<Mapper> makeFME7() { return std::make_unique<FME7>(); }

}  // namespace NES
