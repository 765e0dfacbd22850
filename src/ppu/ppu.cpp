// The product path's PPU: construction and the register side effects the
// CPU bus carries out ($2000-$2007 reads and writes, OAM writes).
#include "ppu/ppu.h"

#include <cstdio>
#include <cstring>

#include "cpu/cpu.h"
#include "ppu/loopy.h"
#include "ppu/palette.h"

namespace NES {

PPU::PPU(CPU* owner) {
    cycle = 25;
    scanline = 0;
    totalCycles = 0;
    frameCount = 0;
    debug = vblank = suppressVblank = nmiPending = suppressNmi = renderingEnabled = 0;
    chrBank = 0;
    v = t = 0;
    x = w = 0;
    readBuffer = 0;
    renderDone = 0;
    lineSpriteCount = 0;
    std::memset(lineSprites, 0, sizeof lineSprites);
    std::memset(spriteX, 0, sizeof spriteX);
    std::memset(nextSpriteX, 0, sizeof nextSpriteX);
    spriteActive = 0;
    std::memset(spriteColumn, 0, sizeof spriteColumn);
    sprite0Found = sprite0OnLine = 0;
    std::memset(colorCache, 0, sizeof colorCache);
    std::memset(vram, 0, sizeof vram);
    std::memset(oam, 0, sizeof oam);
    std::memset(secondaryOam, 0, sizeof secondaryOam);
    for (int p = 0; p < 240 * 256; ++p) std::memcpy(&frameBuffer[3 * p], paletteRGB[0], 3);
    cpu = owner;
    cpu->ppu = this;
    ctrlCell = &cpu->memory[0x2000];
    maskCell = &cpu->memory[0x2001];
    statusCell = &cpu->memory[0x2002];
}

uint16_t PPU::vramIncrement() const { return (*ctrlCell & 0x04) ? 32 : 1; }

void PPU::writeCtrl(uint8_t value) { t = static_cast<uint16_t>((t & 0xF3FF) | ((value & 3) << 10)); }

void PPU::writeOamData(uint8_t& value) {
    if ((oamAddr & 3) == 2) value &= 0xE3;
    oam[oamAddr++] = value;
}

void PPU::writeScroll(uint8_t value) { latchScroll(t, x, w, value); }

void PPU::writeAddr(uint8_t value) {
    const bool trace = cpu->traceEnabled;
    if (trace) std::printf("(Before) Write %02x->0x%04x: v=%04x,t=%04x,w=%i,x=%02x\n", value, 0x2006, v, t, w, x);
    latchAddress(t, v, w, value);
    if (trace) std::printf("(After) Write %02x->0x%04x: v=%04x,t=%04x,w=%i,x=%02x\n", value, 0x2006, v, t, w, x);
}

void PPU::writeData(uint8_t value) {
    const uint16_t a = v & 0x3FFF;
    if (cpu->traceEnabled) std::printf("ppu->%04x: %02x\n", a, value);
    vram[mirrorVramAddress(a)] = value;
    v = static_cast<uint16_t>(v + vramIncrement());
    if (cpu->traceEnabled) std::printf("v changed to %i\n", v);
}

uint8_t PPU::readStatus() {
    uint8_t result = *statusCell;
    *statusCell &= 0x7F;
    w = 0;
    // The PPU runs up to one instruction behind the CPU, so reads near the
    // start of vertical blank race with the flag being set.
    if (scanline == 261 && cycle >= 2) {
        result &= 0x7F;
    } else if (scanline == 241 && cycle == 1) {
        result &= 0x7F;
        suppressVblank = suppressNmi = 1;
        nmiPending = 0;
    } else if (scanline == 241 && cycle == 2) {
        result |= 0x80;
        suppressVblank = suppressNmi = 1;
        nmiPending = 0;
    } else {
        nmiPending = 0;
    }
    return result;
}

uint8_t PPU::readData() {
    const uint16_t a = v & 0x3FFF;
    uint8_t result;
    if (a >= 0x3F00) {
        result = vram[mirrorVramAddress(a)];
    } else {
        result = readBuffer;
        readBuffer = vram[mirrorVramAddress(a)];
    }
    v = static_cast<uint16_t>(v + vramIncrement());
    return result;
}

}  // namespace NES
