// In-memory snapshots of the whole machine: a 16-byte header (magic, format
// version, the cartridge's identity), then one record per component, each
// field written little-endian in its own width.
//
// Header: "QSNP", format version (uint32), FNV-1a 64 hash of the cartridge
// (uint64). Records: CPU, PPU, APU, mapper. The picture itself is not stored:
// it is the palette colour of each pixel's palette byte (colorCache), and is
// rebuilt from those bytes on restore.
#include <algorithm>
#include <cstring>
#include <mutex>
#include <stdexcept>

#include "console/console.h"
#include "console/snapshot.h"
#include "ppu/palette.h"

namespace NES {
namespace {

constexpr uint8_t kMagic[4] = {'Q', 'S', 'N', 'P'};
constexpr uint32_t kFormatVersion = 1;
constexpr size_t kHeaderSize = 16;

// Cycle counters stay far from the int64 limits, so the differences the
// frame loop and the APU sequencer form cannot overflow.
constexpr int64_t kMaxCycles = int64_t{1} << 60;
// The longest an instruction can take, in CPU cycles: the PPU and APU lag
// the CPU by at most that between two of its steps.
constexpr int64_t kMaxStepCycles = 255;

// Cycle counters of the three units, as saved or read, for the rules
// between records.
struct Clocks {
    int64_t cpu = 0;
    uint64_t ppu = 0;
    int64_t apu = 0;
};

void cpuRecord(StateFields& io, CPU& c, Clocks& clocks) {
    io.number("cpu.A", c.A);
    io.number("cpu.X", c.X);
    io.number("cpu.Y", c.Y);
    io.number("cpu.SP", c.SP);
    io.number("cpu.P", c.P);
    io.number("cpu.PC", c.PC);
    io.number("cpu.instrLength", c.instrLength, uint8_t{1}, uint8_t{3});
    clocks.cpu = io.number("cpu.cycles", c.cycles, int64_t{0}, kMaxCycles);
    io.number("cpu.nmiSample", c.nmiSample, uint8_t{0}, uint8_t{1});
    io.number("cpu.irqPending", c.irqPending, uint8_t{0}, uint8_t{1});
    io.number("cpu.nmiPrevious", c.nmiPrevious, uint8_t{0}, uint8_t{1});
    // Joypads: the shift registers and the strobe; the buttons held belong
    // to the Controller objects, not to the machine.
    io.number("cpu.controllerShift[0]", c.controllerShift[0]);
    io.number("cpu.controllerShift[1]", c.controllerShift[1]);
    io.number("cpu.controllerStrobe", c.controllerStrobe, uint8_t{0}, uint8_t{1});
    io.number("cpu.uxromBank", c.uxromBank);
    io.bytes(c.memory, sizeof c.memory);
}

// On load, repaints the pixels whose palette byte the snapshot changes: the
// picture always shows the colour of each pixel's byte, as outputPixel keeps it.
void repaint(PPU& p, const uint8_t* incoming) {
    constexpr size_t kPixels = sizeof p.colorCache, kRow = 256, kRun = 16;
    for (size_t row = 0; row < kPixels; row += kRow) {
        if (std::memcmp(p.colorCache + row, incoming + row, kRow) == 0) continue;
        for (size_t at = row; at < row + kRow; at += kRun) {
            if (std::memcmp(p.colorCache + at, incoming + at, kRun) == 0) continue;
            for (size_t i = at; i < at + kRun; ++i)
                if (p.colorCache[i] != incoming[i])
                    std::memcpy(&p.frameBuffer[3 * i], paletteRGB[incoming[i] & 0x3F], 3);
        }
    }
}

void ppuRecord(StateFields& io, PPU& p, Clocks& clocks) {
    clocks.ppu = io.number("ppu.totalCycles", p.totalCycles, uint64_t{0}, uint64_t(3 * kMaxCycles));
    io.number("ppu.frameCount", p.frameCount);
    const int32_t scanline = io.number("ppu.scanline", p.scanline, 0, 261);
    io.number("ppu.cycle", p.cycle, 0, 340);
    const uint8_t renderDone = io.number("ppu.renderDone", p.renderDone, uint8_t{0}, uint8_t{1});
    io.require((renderDone != 0) == (scanline >= 240), [&] {
        return "ppu.renderDone " + std::to_string(renderDone) + " on scanline " + std::to_string(scanline) +
               " (1 exactly on lines 240-261)";
    });
    io.number("ppu.mirroring", p.mirroring, 0, 3);
    io.number("ppu.chrBank", p.chrBank);
    io.number("ppu.vblank", p.vblank, uint8_t{0}, uint8_t{1});
    io.number("ppu.suppressVblank", p.suppressVblank, uint8_t{0}, uint8_t{1});
    io.number("ppu.nmiPending", p.nmiPending, uint8_t{0}, uint8_t{1});
    io.number("ppu.suppressNmi", p.suppressNmi, uint8_t{0}, uint8_t{1});
    io.number("ppu.renderingEnabled", p.renderingEnabled, uint8_t{0}, uint8_t{1});
    io.number("ppu.v", p.v, uint16_t{0}, uint16_t{0x7FFF});
    io.number("ppu.t", p.t, uint16_t{0}, uint16_t{0x7FFF});
    io.number("ppu.x", p.x, uint8_t{0}, uint8_t{7});
    io.number("ppu.w", p.w, uint8_t{0}, uint8_t{1});
    io.number("ppu.oamAddr", p.oamAddr);
    io.number("ppu.readBuffer", p.readBuffer);
    // Background fetch and shift state.
    io.number("ppu.ntAddr", p.ntAddr, uint16_t{0}, uint16_t{0x3FFF});
    io.number("ppu.atAddr", p.atAddr, uint16_t{0}, uint16_t{0x3FFF});
    io.number("ppu.patternHigh", p.patternHigh, uint16_t{0}, uint16_t{0xFF});
    io.number("ppu.patternLow", p.patternLow, uint16_t{0}, uint16_t{0xFF});
    io.number("ppu.tilePixels", p.tilePixels);
    io.number("ppu.attributeShift", p.attributeShift, uint8_t{0}, uint8_t{6});
    io.number("ppu.fineXCounter", p.fineXCounter, uint8_t{0}, uint8_t{7});
    // Sprite evaluation for the next line, and the sprites of this one.
    io.number("ppu.evalIndex", p.evalIndex);
    io.number("ppu.evalByte", p.evalByte, uint8_t{0}, uint8_t{3});
    io.number("ppu.evalDone", p.evalDone, uint8_t{0}, uint8_t{1});
    io.number("ppu.spritesFound", p.spritesFound, uint8_t{0}, uint8_t{8});
    io.number("ppu.sprite0Found", p.sprite0Found, uint8_t{0}, uint8_t{1});
    io.bytes(p.secondaryOam, sizeof p.secondaryOam);
    for (int i = 0; i < 8; ++i) io.number("ppu.nextSpriteX", p.nextSpriteX[i], 0, 255);
    io.number("ppu.lineSpriteCount", p.lineSpriteCount, int8_t{0}, int8_t{8});
    io.bytes(p.lineSprites, sizeof p.lineSprites);
    // Counted down from X once per pixel, and dropped a little below zero.
    for (int i = 0; i < 8; ++i) io.number("ppu.spriteX", p.spriteX[i], -256, 255);
    io.bytes(p.spriteColumn, sizeof p.spriteColumn);
    io.number("ppu.spriteActive", p.spriteActive);
    io.number("ppu.spritesCounting", p.spritesCounting);
    io.number("ppu.sprite0OnLine", p.sprite0OnLine, uint8_t{0}, uint8_t{1});
    // Memories; the picture follows colorCache.
    io.bytes(p.vram, sizeof p.vram);
    io.bytes(p.oam, sizeof p.oam);
    if (io.loading()) repaint(p, io.incoming());
    io.bytes(p.colorCache, sizeof p.colorCache);
}

void apuRecord(StateFields& io, APU& a, Clocks& clocks) {
    clocks.apu = io.number("apu.apuCycles", a.apuCycles, int64_t{0}, kMaxCycles);
    io.number("apu.frameCounterBase", a.frameCounterBase, -kMaxCycles, kMaxCycles);
    io.flag("apu.frameInterrupt", a.frameInterrupt);
    for (bool& enabled : a.channelEnabled) io.flag("apu.channelEnabled", enabled);
    for (uint8_t& length : a.lengthCounter) io.number("apu.lengthCounter", length);
    for (int p = 0; p < 2; ++p) {
        io.number("apu.pulseOutput", a.pulseOutput[p], int8_t{-15}, int8_t{15});
        io.number("apu.pulseStep", a.pulseStep[p], uint8_t{0}, uint8_t{7});
        io.number("apu.pulseTimer", a.pulseTimer[p], uint16_t{0}, uint16_t{0x7FF});
        io.number("apu.pulsePeriod", a.pulsePeriod[p], uint16_t{0}, uint16_t{0x7FF});
        io.number("apu.sweepDivider", a.sweepDivider[p], uint8_t{0}, uint8_t{7});
        io.flag("apu.sweepReload", a.sweepReload[p]);
        io.flag("apu.sweepMute", a.sweepMute[p]);
    }
    for (int e = 0; e < 3; ++e) {
        io.flag("apu.envelopeStart", a.envelopeStart[e]);
        io.number("apu.envelopeDivider", a.envelopeDivider[e], uint8_t{0}, uint8_t{15});
        io.number("apu.envelopeDecay", a.envelopeDecay[e], uint8_t{0}, uint8_t{15});
    }
    io.number("apu.trianglePeriod", a.trianglePeriod, uint16_t{0}, uint16_t{0x7FF});
    io.number("apu.triangleTimer", a.triangleTimer, uint16_t{0}, uint16_t{0x7FF});
    io.number("apu.triangleStep", a.triangleStep, uint8_t{0}, uint8_t{31});
    io.real("apu.triangleOutput", a.triangleOutput, -15.0f, 15.0f);
    io.number("apu.linearCounter", a.linearCounter, uint8_t{0}, uint8_t{127});
    io.flag("apu.linearReload", a.linearReload);
    io.number("apu.noiseShift", a.noiseShift, uint16_t{0}, uint16_t{0x7FFF});
    io.number("apu.noiseOutput", a.noiseOutput, int8_t{0}, int8_t{15});
    io.number("apu.noiseTimer", a.noiseTimer, 0, 4067);
    io.number("apu.dmcControl", a.dmcControl);
    io.number("apu.dmcLevel", a.dmcLevel, 0, 127);
    io.number("apu.dmcDirectLoad", a.dmcDirectLoad, -1, 127);
    io.number("apu.dmcTimer", a.dmcTimer, 0, 427);
    io.flag("apu.dmcSilence", a.dmcSilence);
    io.number("apu.dmcShift", a.dmcShift);
    io.number("apu.dmcBitsRemaining", a.dmcBitsRemaining, 0, 8);
    io.number("apu.dmcSampleBuffer", a.dmcSampleBuffer);
    io.flag("apu.dmcBufferEmpty", a.dmcBufferEmpty);
    io.number("apu.dmcSampleAddress", a.dmcSampleAddress);
    io.number("apu.dmcSampleLength", a.dmcSampleLength, uint16_t{0}, uint16_t{4081});
    io.number("apu.dmcCurrentAddress", a.dmcCurrentAddress);
    io.number("apu.dmcBytesRemaining", a.dmcBytesRemaining, 0, 4081);
    // Sample output: the block being filled, and a completed one not yet
    // taken by getAudio. The lock keeps getAudio on another thread out.
    io.number("apu.samplesProduced", a.samplesProduced, int64_t{0}, kMaxCycles);
    std::unique_lock<std::mutex> hold(a.bufferLock, std::defer_lock);
    if (io.mode() == StateFields::Mode::Save || io.loading()) hold.lock();
    io.flag("apu.blockReady", a.blockReady);
    io.bytes(reinterpret_cast<uint8_t*>(a.writeBuffer.get()), kBlockSamples * sizeof(int16_t));
    io.bytes(reinterpret_cast<uint8_t*>(a.completedBlock.get()), kBlockSamples * sizeof(int16_t));
    if (io.loading()) {
        // Caches keyed on the counters: computed anew from the loaded ones.
        a.sequencerCycle = -2;
        a.nextSampleFor = -1;
    }
}

// The mapper's own registers, as its board lists them (boards without
// registers list none). Its banks are already in the memory images.
void mapperRecord(StateFields& io, Mapper& mapper) { mapper.fields(io); }

void machineRecords(StateFields& io, Console& unit) {
    Clocks clocks;
    cpuRecord(io, *unit.cpu, clocks);
    ppuRecord(io, *unit.ppu, clocks);
    apuRecord(io, *unit.apu, clocks);
    mapperRecord(io, *unit.rom->mapper);
    // Between two steps the PPU and APU have caught up with the CPU; in a
    // frame callback the PPU may still owe the dots of the step's remainder.
    const int64_t ppuLag = 3 * clocks.cpu - static_cast<int64_t>(clocks.ppu);
    io.require(ppuLag >= 0 && ppuLag <= 3 * kMaxStepCycles, [&] {
        return "ppu.totalCycles " + std::to_string(clocks.ppu) + " against cpu.cycles " + std::to_string(clocks.cpu) +
               " (the PPU runs 3 dots per CPU cycle, at most " + std::to_string(3 * kMaxStepCycles) + " behind)";
    });
    const int64_t apuLag = clocks.cpu - 2 * clocks.apu;
    io.require(apuLag >= -1 && apuLag <= 2 * kMaxStepCycles, [&] {
        return "apu.apuCycles " + std::to_string(clocks.apu) + " against cpu.cycles " + std::to_string(clocks.cpu) +
               " (the APU runs 1 cycle per 2 CPU cycles)";
    });
}

void putHeader(uint8_t* out, uint64_t cartridge) {
    std::memcpy(out, kMagic, 4);
    for (int i = 0; i < 4; ++i) out[4 + i] = static_cast<uint8_t>(kFormatVersion >> (8 * i));
    for (int i = 0; i < 8; ++i) out[8 + i] = static_cast<uint8_t>(cartridge >> (8 * i));
}

std::string hex(uint64_t value) {
    static const char digits[] = "0123456789abcdef";
    std::string text = "0x";
    for (int shift = 60; shift >= 0; shift -= 4) text += digits[(value >> shift) & 0xF];
    return text;
}

// FNV-1a, 64 bits.
uint64_t fnv1a(uint64_t hash, const uint8_t* data, size_t size) {
    for (size_t i = 0; i < size; ++i) hash = (hash ^ data[i]) * 0x100000001B3ull;
    return hash;
}

}  // namespace
}  // namespace NES

namespace NES {

void Console::learnSnapshotFacts() {
    // The header, trainer and ROM data never change after loading.
    uint64_t hash = 0xCBF29CE484222325ull;
    hash = fnv1a(hash, rom->header, sizeof rom->header);
    hash = fnv1a(hash, rom->trainer, sizeof rom->trainer);
    hash = fnv1a(hash, rom->prgData.get(), static_cast<size_t>(rom->prgSize));
    hash = fnv1a(hash, rom->chrData.get(), static_cast<size_t>(rom->chrSize));
    cartridgeHash = hash;
    StateFields io(StateFields::Mode::Measure, nullptr, nullptr);
    machineRecords(io, *this);
    snapshotBytes = kHeaderSize + io.position();
}

void Console::saveSnapshot(uint8_t* out) {
    putHeader(out, cartridgeHash);
    StateFields io(StateFields::Mode::Save, out + kHeaderSize, nullptr);
    machineRecords(io, *this);
}

void Console::checkSnapshot(const uint8_t* data, size_t size) {
    if (size < kHeaderSize)
        throw std::invalid_argument("snapshot is " + std::to_string(size) + " bytes, shorter than its " +
                                    std::to_string(kHeaderSize) + "-byte header");
    if (std::memcmp(data, kMagic, 4) != 0)
        throw std::invalid_argument("not a quarnel snapshot: it does not begin with 'QSNP'");
    uint32_t version = 0;
    for (int i = 0; i < 4; ++i) version |= uint32_t{data[4 + i]} << (8 * i);
    if (version != kFormatVersion)
        throw std::invalid_argument("snapshot format version " + std::to_string(version) +
                                    " cannot be restored: this quarnel reads version " +
                                    std::to_string(kFormatVersion));
    uint64_t cartridge = 0;
    for (int i = 0; i < 8; ++i) cartridge |= uint64_t{data[8 + i]} << (8 * i);
    if (cartridge != cartridgeHash)
        throw std::invalid_argument("snapshot is of another cartridge (cartridge hash " + hex(cartridge) +
                                    ", this console's is " + hex(cartridgeHash) + ")");
    if (size != snapshotBytes)
        throw std::invalid_argument("snapshot is " + std::to_string(size) + " bytes, expected " +
                                    std::to_string(snapshotBytes) + " for this cartridge");
    StateFields io(StateFields::Mode::Check, nullptr, data + kHeaderSize);
    machineRecords(io, *this);
}

void Console::loadSnapshot(const uint8_t* data) {
    StateFields io(StateFields::Mode::Load, nullptr, data + kHeaderSize);
    machineRecords(io, *this);
    // A snapshot taken in a frame callback can owe the PPU the rest of its
    // step: run those dots now, before the CPU's next instruction, as the
    // step that took it did.
    const uint64_t due = 3 * static_cast<uint64_t>(cpu->cycles);
    while (ppu->totalCycles < due) ppu->run(due);
}

}  // namespace NES
