// Test oracle, built only into the test module: the PPU one dot at a time,
// in the plainest form: every register and every byte of PPU memory read at
// the dot that uses it, nothing cached between dots. The fast path in
// ppu/render.cpp must leave the same state behind.
#include <cstring>

#include "cpu/cpu.h"
#include "ppu/loopy.h"
#include "ppu/palette.h"
#include "ppu/ppu.h"
#include "reference/reference.h"

namespace NES {
namespace reference {

namespace {

uint16_t fold(const PPU& p, uint16_t a) {
    a &= 0x3FFF;
    if (a < 0x2000) return a;
    if (a < 0x3F00) {
        a = static_cast<uint16_t>(0x2000 | (a & 0x0FFF));
        switch (p.mirroring) {
            case 0: return static_cast<uint16_t>(a & ~0x0400);
            case 1: return static_cast<uint16_t>(a & ~0x0800);
            case 3: return static_cast<uint16_t>(0x2000 | (a & 0x03FF));
            case 4: return static_cast<uint16_t>(0x2400 | (a & 0x03FF));
            default: return a;
        }
    }
    a = static_cast<uint16_t>(0x3F00 | (a & 0x1F));
    if (a == 0x3F10 || a == 0x3F14 || a == 0x3F18 || a == 0x3F1C) a = static_cast<uint16_t>(a - 0x10);
    return a;
}

uint8_t ctrlOf(const PPU& p) { return p.cpu->memory[0x2000]; }
uint8_t maskOf(const PPU& p) { return p.cpu->memory[0x2001]; }
uint8_t& statusOf(PPU& p) { return p.cpu->memory[0x2002]; }

void fetchTile(PPU& p, uint16_t a) {
    p.ntAddr = static_cast<uint16_t>(0x2000 | (a & 0x0FFF));
    p.atAddr = static_cast<uint16_t>(0x23C0 | (a & 0x0C00) | ((a >> 4) & 0x38) | ((a >> 2) & 0x07));
    const uint8_t tile = p.vram[fold(p, p.ntAddr)];
    const uint16_t fineY = (p.v >> 12) & 7;
    if (p.boardTiles) {
        const uint32_t row = p.mapper->backgroundTile(p.ntAddr, tile, fineY);
        p.patternLow = row & 0xFF;
        p.patternHigh = (row >> 8) & 0xFF;
        return;
    }
    const uint16_t pattern = static_cast<uint16_t>(((ctrlOf(p) & 0x10) ? 0x1000 : 0) + tile * 16 + fineY);
    p.patternLow = p.vram[fold(p, pattern)];
    p.patternHigh = p.vram[fold(p, static_cast<uint16_t>(pattern + 8))];
    // A board that watches tile fetches sees the upper plane's read, while
    // rendering (the PPU fetches nothing otherwise).
    if (p.boardWatchesFetches && p.renderingEnabled)
        p.mapper->patternFetched(p.context, static_cast<uint16_t>(pattern + 8));
}

void evaluationStep(PPU& p) {
    const int height = (ctrlOf(p) & 0x20) ? 16 : 8;
    if (p.spritesFound < 8) {
        if (p.cycle % 2 != 0 || p.cycle < 130) return;
        const uint8_t y1 = static_cast<uint8_t>(p.oam[p.evalIndex] + 1);
        if (!p.evalDone && y1 != 0) {
            p.secondaryOam[4 * p.spritesFound] = y1;
            const int next = (p.scanline + 1) % 240;
            if (next - y1 >= 0 && next - y1 < height && y1 < 240) {
                for (int k = 1; k < 4; ++k)
                    p.secondaryOam[4 * p.spritesFound + k] = p.oam[static_cast<uint8_t>(p.evalIndex + k)];
                p.nextSpriteX[p.spritesFound] = p.oam[static_cast<uint8_t>(p.evalIndex + 3)];
                if (p.evalIndex == 0) p.sprite0Found = 1;
                p.spritesFound += 1;
            }
        }
        p.evalIndex = static_cast<uint8_t>(p.evalIndex + 4);
        if (p.evalIndex == 0) p.evalDone = 1;
    } else {
        const uint8_t y = p.oam[static_cast<uint8_t>(p.evalIndex + p.evalByte)];
        if (p.scanline - y >= 0 && p.scanline - y < height) {
            statusOf(p) |= 0x20;
            p.evalIndex = static_cast<uint8_t>(p.evalIndex + 4);
        } else {
            p.evalIndex = static_cast<uint8_t>(p.evalIndex + 4);
            p.evalByte = static_cast<uint8_t>((p.evalByte + 1) % 4);
        }
    }
}

void composePixel(PPU& p) {
    const uint8_t ctrl = ctrlOf(p), mask = maskOf(p);
    const int bit = 7 - p.fineXCounter;
    const int bgPixel = ((p.patternHigh >> bit) & 1) * 2 + ((p.patternLow >> bit) & 1);
    const int shift = (((p.ntAddr >> 6) & 1) * 2 + ((p.ntAddr >> 1) & 1)) * 2;
    const int bgPalette = p.boardTiles ? static_cast<int>((p.mapper->backgroundTile(p.ntAddr, 0, 0) >> 16) & 3)
                                       : (p.vram[fold(p, p.atAddr)] >> shift) & 3;

    int spritePixel = 0, spritePalette = 0, spriteSlot = 0;
    bool spriteBehind = false;
    for (int i = p.lineSpriteCount - 1; i >= 0; --i) {
        if (!(p.spriteActive & (1 << i))) continue;
        const uint8_t* s = &p.lineSprites[4 * i];
        const bool tall = (ctrl & 0x20) != 0;
        const uint8_t d = static_cast<uint8_t>(p.scanline - s[0]);
        const uint8_t row = (s[2] & 0x80) ? static_cast<uint8_t>((tall ? 15 : 7) - d) : d;
        const int table = tall ? (s[1] & 1) : ((ctrl >> 3) & 1);
        const int first = tall ? (s[1] & 0xFE) : s[1];
        const uint16_t address = static_cast<uint16_t>(table * 0x1000 + ((first + (row >> 3)) % 256) * 16 + (row & 7));
        const int column = (s[2] & 0x40) ? 7 - p.spriteColumn[i] : p.spriteColumn[i];
        const uint8_t low = p.boardSpritePatterns ? p.boardSpriteChr[address & 0x1FFF] : p.vram[fold(p, address)];
        const uint8_t high = p.boardSpritePatterns ? p.boardSpriteChr[(address + 8) & 0x1FFF]
                                                   : p.vram[fold(p, static_cast<uint16_t>(address + 8))];
        const int px = ((high >> column) & 1) * 2 + ((low >> column) & 1);
        if (px != 0) {
            spritePixel = px;
            spritePalette = s[2] & 3;
            spriteBehind = (s[2] & 0x20) != 0;
            spriteSlot = i;
        }
    }
    if (p.sprite0OnLine && spriteSlot == 0 && (mask & 0x08) && (mask & 0x10) && spritePixel != 0 && bgPixel != 0)
        statusOf(p) |= 0x40;

    const bool shown = spritePixel != 0 && (mask & 0x10) && (bgPixel == 0 || !spriteBehind);
    int pixel, palette;
    uint16_t base;
    if (shown) {
        pixel = spritePixel;
        palette = spritePalette;
        base = 0x3F10;
    } else {
        pixel = (mask & 0x08) ? bgPixel : 0;
        palette = bgPalette;
        base = 0x3F00;
    }
    uint16_t address;
    if (p.cycle <= 8 && ((shown && !(mask & 0x04)) || (!shown && !(mask & 0x02)))) address = 0x3F00;
    else address = pixel != 0 ? static_cast<uint16_t>(base + palette * 4 + pixel) : base;
    const uint8_t k = p.vram[fold(p, address)];

    const int index = p.scanline * 256 + (p.cycle - 1);
    if (p.colorCache[index] != k) {
        p.colorCache[index] = k;
        std::memcpy(&p.frameBuffer[3 * index], paletteRGB[k & 0x3F], 3);
    }
}

void drawingBranch(PPU& p) {
    const bool rendering = p.renderingEnabled;
    if (p.cycle >= 1 && p.cycle <= 256) {
        for (int i = 0; i < p.lineSpriteCount; ++i) {
            const uint8_t bit = static_cast<uint8_t>(1 << i);
            if (p.spriteActive & bit) p.spriteColumn[i] -= 1;
            if (p.spriteX[i] == 0) p.spriteActive |= bit;
            else if (p.spriteX[i] < -7) p.spriteActive &= static_cast<uint8_t>(~bit);
            p.spriteX[i] -= 1;
        }
        if ((p.cycle - 1) % 8 == 0 && rendering) {
            // Under a board that watches fetches each tile is fetched once:
            // the tile at v was fetched at the counter's last wrap, unless
            // the line just began or v has moved since.
            const bool fetchedAtWrap = p.boardWatchesFetches && p.cycle != 1 && p.ntAddr == (0x2000 | (p.v & 0x0FFF));
            if (!fetchedAtWrap) fetchTile(p, p.v);
            p.fineXCounter = p.x;
        }
        if (p.cycle == 1) {
            if (maskOf(p) & 0x10) {
                std::memset(p.secondaryOam, 0xFF, sizeof p.secondaryOam);
                p.evalIndex = p.evalByte = p.evalDone = p.spritesFound = p.sprite0Found = 0;
            }
        } else if (p.cycle >= 129 && rendering) {
            evaluationStep(p);
        }
        if (p.cycle == 256 && rendering) p.v = nextRow(p.v);
        composePixel(p);
        p.fineXCounter += 1;
        if (p.fineXCounter == 8) {
            p.fineXCounter = 0;
            fetchTile(p, nextTile(p.v));
        }
        if (p.cycle % 8 == 0 && rendering && p.cycle <= 255) {
            p.v = nextTile(p.v);
        }
    } else if (p.cycle == 257 && rendering) {
        p.v = static_cast<uint16_t>((p.v & ~0x041F) | (p.t & 0x041F));
        p.oamAddr = 0;
        std::memcpy(p.lineSprites, p.secondaryOam, 4u * p.spritesFound);
        p.lineSpriteCount = static_cast<int8_t>(p.spritesFound);
        p.sprite0OnLine = p.sprite0Found;
        p.spriteActive = 0;
        std::memcpy(p.spriteX, p.nextSpriteX, sizeof p.spriteX);
        for (int i = 0; i < p.spritesFound; ++i) p.spriteColumn[i] = 7;
        // The sprites' pattern fetches of dots 257-320, for the next drawn
        // line, seen by a board that watches them.
        if (p.boardWatchesFetches) {
            const int line = (p.scanline + 1) % 240;
            const bool tall = (ctrlOf(p) & 0x20) != 0;
            for (int i = 0; i < p.lineSpriteCount; ++i) {
                const uint8_t* s = &p.lineSprites[4 * i];
                const uint8_t d = static_cast<uint8_t>(line - s[0]);
                const uint8_t row = (s[2] & 0x80) ? static_cast<uint8_t>((tall ? 15 : 7) - d) : d;
                const int table = tall ? (s[1] & 1) : ((ctrlOf(p) >> 3) & 1);
                const int first = tall ? (s[1] & 0xFE) : s[1];
                const int address = table * 0x1000 + ((first + (row >> 3)) % 256) * 16 + (row & 7) + 8;
                p.mapper->patternFetched(p.context, static_cast<uint16_t>(address & 0x1FFF));
            }
        }
    }
}

void verticalBlankBranch(PPU& p) {
    if (p.scanline == 241 && p.cycle == 1) {
        if (p.vblank == 0) {
            p.vblank = 1;
            if (p.suppressNmi == 0) p.nmiPending = 1;
            if (p.suppressVblank == 0) statusOf(p) |= 0x80;
        }
    } else if (p.scanline == 261 && p.cycle == 1) {
        p.nmiPending = 0;
        p.suppressNmi = 0;
        p.suppressVblank = 0;
        statusOf(p) &= 0x1F;
        p.vblank = 0;
    } else if (p.scanline == 261 && p.cycle >= 280 && p.cycle <= 304 && p.renderingEnabled) {
        p.v = static_cast<uint16_t>((p.v & ~0x7BE0) | (p.t & 0x7BE0));
    }
}

}  // namespace

bool ppuDot(PPU& p) {
    p.renderingEnabled = (maskOf(p) & 0x18) != 0;
    if (p.renderDone == 0) drawingBranch(p);
    else verticalBlankBranch(p);
    if (p.scanline == 239 && p.cycle == 340) p.renderDone = 1;

    bool frameEnded = false;
    p.totalCycles += 1;
    p.cycle += 1;
    if (p.cycle == 341) {
        p.cycle = 0;
        p.scanline += 1;
        if (p.scanline == 262) {
            p.frameCount += 1;
            p.scanline = 0;
            p.renderDone = 0;
            frameEnded = true;
        }
    }
    if (p.mapper) p.mapper->ppuCycleHook(p.context);
    return frameEnded;
}

}  // namespace reference
}  // namespace NES
