// The PPU's record: every field of its state, once, with its snapshot range,
// for snapshots, the differential compare and the white-box test module
// (see console/snapshot.h). The picture itself is not saved: it is the
// palette colour of each pixel's palette byte (colorCache), and is rebuilt
// from those bytes on restore.
#include <cstring>
#include <string>

#include "state/state_fields.h"
#include "ppu/palette.h"
#include "ppu/ppu.h"

namespace NES {

namespace {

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

}  // namespace

void PPU::fields(StateFields& io) {
    io.number("ppu.totalCycles", totalCycles, uint64_t{0}, uint64_t(3 * kMaxCycles));
    io.number("ppu.frameCount", frameCount);
    const int32_t line = io.number("ppu.scanline", scanline, 0, 261);
    io.number("ppu.cycle", cycle, 0, 340);
    const uint8_t done = io.number("ppu.renderDone", renderDone, uint8_t{0}, uint8_t{1});
    io.require((done != 0) == (line >= 240), [&] {
        return "ppu.renderDone " + std::to_string(done) + " on scanline " + std::to_string(line) +
            " (1 exactly on lines 240-261)";
    });
    io.number("ppu.mirroring", mirroring, 0, 4);
    io.number("ppu.chrBank", chrBank);
    io.number("ppu.vblank", vblank, uint8_t{0}, uint8_t{1});
    io.number("ppu.suppressVblank", suppressVblank, uint8_t{0}, uint8_t{1});
    io.number("ppu.nmiPending", nmiPending, uint8_t{0}, uint8_t{1});
    io.number("ppu.suppressNmi", suppressNmi, uint8_t{0}, uint8_t{1});
    io.number("ppu.renderingEnabled", renderingEnabled, uint8_t{0}, uint8_t{1});
    // PPUDATA accesses move v on in all 16 bits (memory sees the low 14).
    io.number("ppu.v", v);
    io.number("ppu.t", t, uint16_t{0}, uint16_t{0x7FFF});
    io.number("ppu.x", x, uint8_t{0}, uint8_t{7});
    io.number("ppu.w", w, uint8_t{0}, uint8_t{1});
    io.number("ppu.oamAddr", oamAddr);
    io.number("ppu.readBuffer", readBuffer);
    // Background fetch and shift state. The fast renderer keeps the fetched
    // row and its palette field in forms of its own as well, which the
    // literal model has no counterpart of.
    io.number("ppu.ntAddr", ntAddr, uint16_t{0}, uint16_t{0x3FFF});
    io.number("ppu.atAddr", atAddr, uint16_t{0}, uint16_t{0x3FFF});
    io.number("ppu.patternHigh", patternHigh, uint16_t{0}, uint16_t{0xFF});
    io.number("ppu.patternLow", patternLow, uint16_t{0}, uint16_t{0xFF});
    io.fastPathOnly().number("ppu.tilePixels", tilePixels);
    io.fastPathOnly().number("ppu.attributeShift", attributeShift, uint8_t{0}, uint8_t{6});
    io.number("ppu.fineXCounter", fineXCounter, uint8_t{0}, uint8_t{7});
    // Sprite evaluation for the next line, and the sprites of this one.
    // Steps through OAM four bytes at a time from 0: off that grid the
    // evaluation would copy past OAM's end.
    const uint8_t index = io.number("ppu.evalIndex", evalIndex);
    io.require(index % 4 == 0, [&] {
        return "ppu.evalIndex " + std::to_string(index) +
            " (a multiple of 4: sprite evaluation steps through OAM four "
            "bytes at a time)";
    });
    io.number("ppu.evalByte", evalByte, uint8_t{0}, uint8_t{3});
    io.number("ppu.evalDone", evalDone, uint8_t{0}, uint8_t{1});
    io.number("ppu.spritesFound", spritesFound, uint8_t{0}, uint8_t{8});
    io.number("ppu.sprite0Found", sprite0Found, uint8_t{0}, uint8_t{1});
    io.block("ppu.secondaryOam", secondaryOam);
    io.numbers("ppu.nextSpriteX", nextSpriteX, 0, 255);
    io.number("ppu.lineSpriteCount", lineSpriteCount, int8_t{0}, int8_t{8});
    io.block("ppu.lineSprites", lineSprites);
    // Counted down from X once per pixel, and dropped a little below zero.
    io.numbers("ppu.spriteX", spriteX, -256, 255);
    io.block("ppu.spriteColumn", spriteColumn);
    io.number("ppu.spriteActive", spriteActive);
    io.fastPathOnly().number("ppu.spritesCounting", spritesCounting);
    io.number("ppu.sprite0OnLine", sprite0OnLine, uint8_t{0}, uint8_t{1});
    // Memories; the picture follows colorCache.
    io.foundIn(BlockSource::Chr).block("ppu.vram", vram);
    io.block("ppu.oam", oam);
    const uint8_t* picture = io.loading() ? io.incomingBlock(sizeof colorCache) : nullptr;
    if (picture && !hardware) repaint(*this, picture);
    io.squeezed().picture().block("ppu.colorCache", colorCache);
    io.picture().rebuilt().block("ppu.frameBuffer", frameBuffer);
    io.setting().number("ppu.debug", debug);
    if (hardware) hardwareFields(io, picture != nullptr);
}

// The hardware model's own state (HardwarePpu), after the standard fields.
// `repaint`: the picture's colours come in new while loading.
void PPU::hardwareFields(StateFields& io, bool repaint) {
    io.number("ppu.hw.ctrl", hw.ctrl);
    io.number("ppu.hw.mask", hw.mask);
    io.number("ppu.hw.maskBefore", hw.maskBefore);
    io.number("ppu.hw.maskWritten", hw.maskWritten);
    io.number("ppu.hw.dataReadCycle", hw.dataReadCycle);
    io.number("ppu.hw.dataBuffer", hw.dataBuffer);
    io.number("ppu.hw.status", hw.status, uint8_t{0}, uint8_t{0x60});
    io.number("ppu.hw.writesLocked", hw.writesLocked, uint8_t{0}, uint8_t{1});
    io.number("ppu.hw.oddFrame", hw.oddFrame, uint8_t{0}, uint8_t{1});
    io.number("ppu.hw.vblankSuppressed", hw.vblankSuppressed, uint8_t{0}, uint8_t{1});
    io.number("ppu.hw.openBus", hw.openBus);
    io.numbers("ppu.hw.openBusDriven", hw.openBusDriven);
    io.number("ppu.hw.dotClock", hw.dotClock);
    io.number("ppu.hw.nameLatch", hw.nameLatch);
    io.number("ppu.hw.paletteLatch", hw.paletteLatch, uint8_t{0}, uint8_t{3});
    io.number("ppu.hw.lowLatch", hw.lowLatch);
    io.number("ppu.hw.highLatch", hw.highLatch);
    io.number("ppu.hw.lowShift", hw.lowShift);
    io.number("ppu.hw.highShift", hw.highShift);
    io.number("ppu.hw.paletteLowShift", hw.paletteLowShift);
    io.number("ppu.hw.paletteHighShift", hw.paletteHighShift);
    io.number("ppu.hw.evalN", hw.evalN, uint8_t{0}, uint8_t{63});
    io.number("ppu.hw.evalM", hw.evalM, uint8_t{0}, uint8_t{3});
    io.number("ppu.hw.evalSlot", hw.evalSlot, uint8_t{0}, uint8_t{31});
    io.number("ppu.hw.evalFound", hw.evalFound, uint8_t{0}, uint8_t{8});
    io.number("ppu.hw.evalStep", hw.evalStep, uint8_t{0}, uint8_t{4});
    io.number("ppu.hw.evalLeft", hw.evalLeft, uint8_t{0}, uint8_t{3});
    io.number("ppu.hw.oamLatch", hw.oamLatch);
    io.number("ppu.hw.sprite0Next", hw.sprite0Next, uint8_t{0}, uint8_t{1});
    io.number("ppu.hw.oamBus", hw.oamBus);
    io.block("ppu.hw.spriteLine", hw.spriteLine);
    io.number("ppu.hw.a12", hw.a12, uint8_t{0}, uint8_t{1});
    io.number("ppu.hw.a12Fell", hw.a12Fell);
    if (io.loading() && io.incomingBlock(sizeof emphasisCache)) repaint = true;
    io.squeezed().picture().block("ppu.emphasisCache", emphasisCache);
    // The picture is each pixel's colour under its emphasis.
    if (io.loading() && repaint)
        for (size_t i = 0; i < sizeof colorCache; ++i)
            std::memcpy(&frameBuffer[3 * i], emphasisRgb[emphasisCache[i] & 7][colorCache[i] & 0x3F], 3);
}

}  // namespace NES
