// The hardware model's PPU runs (PPU::runHardware): the NTSC 2C02 dot by
// dot. 262 lines of 341 dots; lines 0-239 are drawn (pixel x at dot x + 1),
// 240 is idle, vertical blank starts at line 241 dot 1, and line 261 (the
// pre-render line) clears the flags at dot 1 and makes the fetches of a drawn
// line without drawing. While rendering is enabled:
//   dots 1-256 and 321-336 fetch a tile every 8 dots (nametable, attribute,
//   pattern low, pattern high at the 1st, 3rd, 5th and 7th) into latches
//   that load the shift registers' low bytes at dots 9, 17, ... 257 and 329,
//   337; the registers shift once a dot over 2-257 and 322-337;
//   coarse X moves on at every 8th dot, fine/coarse Y at dot 256, the
//   horizontal bits come back from t at 257 and the vertical ones over
//   280-304 of the pre-render line; 337 and 339 fetch the nametable again;
//   dots 1-64 clear secondary OAM, 65-256 evaluate the next line's
//   sprites, 257-320 fetch them (OAMADDR held at 0);
//   the pre-render line of an odd frame is one dot short.
// Lines of idle dots are skipped together where nothing can happen.
#include <cstring>

#include "cpu/cpu.h"
#include "ppu/loopy.h"
#include "ppu/palette.h"
#include "ppu/ppu.h"

namespace NES {

namespace {

// The RGB palette under each of the eight PPUMASK emphasis settings: each
// set bit (5 red, 6 green, 7 blue on NTSC) darkens the other two
// components; the $xE/$xF columns (the blacks) are left alone.
struct EmphasisTable {
    uint8_t rgb[8][64][3];
    EmphasisTable() {
        constexpr double kDarken = 0.816;
        for (int e = 0; e < 8; ++e) {
            for (int c = 0; c < 64; ++c) {
                double r = paletteRGB[c][0], g = paletteRGB[c][1], b = paletteRGB[c][2];
                if ((c & 0x0F) < 0x0E) {
                    if (e & 1) g *= kDarken, b *= kDarken;
                    if (e & 2) r *= kDarken, b *= kDarken;
                    if (e & 4) r *= kDarken, g *= kDarken;
                }
                rgb[e][c][0] = static_cast<uint8_t>(r + 0.5);
                rgb[e][c][1] = static_cast<uint8_t>(g + 0.5);
                rgb[e][c][2] = static_cast<uint8_t>(b + 0.5);
            }
        }
    }
};
const EmphasisTable kEmphasis;

}  // namespace

const uint8_t* hardwareColour(uint8_t emphasis, uint8_t colour) { return kEmphasis.rgb[emphasis & 7][colour & 0x3F]; }

// The address line the board watches: a fetch or a register access has put
// `address` on the PPU's bus.
void PPU::hwBus(uint16_t address) {
    if (!boardWatchesA12) return;
    if (address & 0x1000) {
        if (!hw.a12) {
            hw.a12 = 1;
            if (hw.dotClock - hw.a12Fell >= kA12LowDots) mapper->a12Rose(context);
        }
    } else if (hw.a12) {
        hw.a12 = 0;
        hw.a12Fell = hw.dotClock;
    }
}

void PPU::hwIncrementX() { v = nextTile(v); }

void PPU::hwIncrementY() { v = nextRow(v); }

// The pattern row address of the sprite in secondary OAM slot `slot` for
// the line after this one; the empty slots ($FF bytes) give tile $FF's.
uint16_t PPU::hwSpriteAddress(int slot) const {
    const uint8_t* s = &secondaryOam[4 * slot];
    int row = (scanline - s[0]) & 0xFF;
    if (hw.ctrl & 0x20) {
        row &= 15;
        if (s[2] & 0x80) row = 15 - row;
        const int tile = (s[1] & 0xFE) + (row >> 3);
        return static_cast<uint16_t>((s[1] & 1) * 0x1000 + tile * 16 + (row & 7));
    }
    row &= 7;
    if (s[2] & 0x80) row = 7 - row;
    return static_cast<uint16_t>(((hw.ctrl >> 3) & 1) * 0x1000 + s[1] * 16 + row);
}

// Part `part` (0-7) of the fetch of sprite slot `slot` (dots 257-320): two
// dummy nametable reads, then the pattern row's two planes; the second
// lays the sprite's pixels into the next line (lower slots in front).
void PPU::hwSpriteFetch(int slot, int part) {
    hw.oamBus = secondaryOam[4 * slot + (part < 3 ? part : 3)];
    switch (part) {
        case 0:
        case 2: hwBus(static_cast<uint16_t>(0x2000 | (v & 0x0FFF))); break;
        case 4: hwBus(hwSpriteAddress(slot)); break;
        case 6: {
            const uint16_t address = hwSpriteAddress(slot);
            hwBus(static_cast<uint16_t>(address + 8));
            if (slot >= hw.evalFound || scanline == 261) break;
            hwPaint(slot, address);
            // A board switching pattern memory on this fetch does so after it.
            if (boardWatchesFetches) mapper->patternFetched(context, static_cast<uint16_t>((address + 8) & 0x1FFF));
            break;
        }
        default: break;
    }
}

// Lays sprite slot `slot`'s pixels, from its pattern row at `address`, into
// the next line where no lower slot's are.
inline void PPU::hwPaint(int slot, uint16_t address) {
    const uint8_t* chr = boardSpritePatterns ? boardSpriteChr : vram;
    const uint8_t low = chr[address & 0x1FFF], high = chr[(address + 8) & 0x1FFF];
    const uint8_t* s = &secondaryOam[4 * slot];
    const uint8_t tag =
        static_cast<uint8_t>((s[2] & 3) << 2 | ((s[2] & 0x20) ? 0x10 : 0) | ((slot == 0 && hw.sprite0Next) ? 0x20 : 0));
    const bool flip = s[2] & 0x40;
    for (int col = 0; col < 8; ++col) {
        const int at = s[3] + col;
        if (at > 255) break;
        const int bit = flip ? col : 7 - col;
        const int px = ((high >> bit) & 1) << 1 | ((low >> bit) & 1);
        if (px && !hw.spriteLine[at]) hw.spriteLine[at] = static_cast<uint8_t>(tag | px);
    }
}

// One even or odd dot of sprite evaluation (dots 65-256 of a drawn line):
// odd dots read OAM, even dots act on what was read.
inline void PPU::hwEvaluate(int dot) {
    if (dot & 1) {
        hw.oamLatch = oam[(4 * hw.evalN + hw.evalM) & 0xFF];
        hw.oamBus = hw.oamLatch;
        return;
    }
    const unsigned height = (hw.ctrl & 0x20) ? 16 : 8;
    const bool inRange = static_cast<unsigned>(scanline - hw.oamLatch) < height;
    switch (hw.evalStep) {
        case 0:  // a sprite's Y: copied, and the rest of it too when on the line
            secondaryOam[hw.evalSlot] = hw.oamLatch;
            if (inRange) {
                if (hw.evalN == 0) hw.sprite0Next = 1;
                ++hw.evalSlot;
                hw.evalM = 1;
                hw.evalStep = 1;
            } else if (++hw.evalN == 64) {
                hw.evalN = 0;
                hw.evalStep = 4;
            }
            break;
        case 1:
            secondaryOam[hw.evalSlot++] = hw.oamLatch;
            if (++hw.evalM == 4) {
                hw.evalM = 0;
                ++hw.evalFound;
                if (++hw.evalN == 64) {
                    hw.evalN = 0;
                    hw.evalStep = 4;
                } else {
                    hw.evalStep = hw.evalFound == 8 ? 2 : 0;
                }
            }
            break;
        case 2:
            // Eight found: every byte read is taken as a Y, and a miss moves
            // both the sprite and the byte on (the hardware's overflow bug).
            if (inRange) {
                hw.status |= 0x20;
                hw.evalStep = 3;
                hw.evalLeft = 3;
                if (++hw.evalM == 4) {
                    hw.evalM = 0;
                    hw.evalN = (hw.evalN + 1) & 63;
                }
            } else {
                hw.evalM = (hw.evalM + 1) & 3;
                if (++hw.evalN == 64) {
                    hw.evalN = 0;
                    hw.evalM = 0;
                    hw.evalStep = 4;
                }
            }
            break;
        case 3:
            if (++hw.evalM == 4) {
                hw.evalM = 0;
                hw.evalN = (hw.evalN + 1) & 63;
            }
            if (--hw.evalLeft == 0) {
                hw.evalM = 0;
                hw.evalStep = 4;
            }
            break;
        default: hw.evalN = (hw.evalN + 1) & 63; break;
    }
}

// The pixel of dot `dot` (1-256) of a drawn line.
inline void PPU::hwOutput(int dot) {
    const int x = dot - 1;
    const uint8_t mask = hw.mask;
    uint8_t colour;
    if (mask & 0x18) {
        int bg = 0, palette = 0;
        if ((mask & 0x08) && (x >= 8 || (mask & 0x02))) {
            const int bit = 15 - this->x;
            bg = ((hw.highShift >> bit) & 1) << 1 | ((hw.lowShift >> bit) & 1);
            palette = ((hw.paletteHighShift >> bit) & 1) << 1 | ((hw.paletteLowShift >> bit) & 1);
        }
        uint8_t sprite = hw.spriteLine[x];
        if (!(mask & 0x10) || (x < 8 && !(mask & 0x04))) sprite = 0;
        if (sprite && bg) {
            if ((sprite & 0x20) && x != 255) hw.status |= 0x40;
        }
        if (sprite && (!bg || !(sprite & 0x10))) colour = vram[0x3F10 + (sprite & 0x0F)];
        else if (bg) colour = vram[0x3F00 + palette * 4 + bg];
        else colour = vram[0x3F00];
    } else {
        // Rendering off: the backdrop, or the palette entry v points at.
        colour = (v & 0x3F00) == 0x3F00 ? vram[mirrorVramAddress(v & 0x3FFF)] : vram[0x3F00];
    }
    if (mask & 0x01) colour &= 0x30;
    colour &= 0x3F;
    const int index = scanline * 256 + x;
    const uint8_t emphasis = mask >> 5;
    if (colorCache[index] == colour && emphasisCache[index] == emphasis) return;
    colorCache[index] = colour;
    emphasisCache[index] = emphasis;
    std::memcpy(&frameBuffer[3 * index], kEmphasis.rgb[emphasis][colour], 3);
}

// The background shifters' step of a dot, and at a tile's end their load
// from the fetch latches.
inline void PPU::hwShift(bool load) {
    hw.lowShift = static_cast<uint16_t>(hw.lowShift << 1);
    hw.highShift = static_cast<uint16_t>(hw.highShift << 1);
    hw.paletteLowShift = static_cast<uint16_t>(hw.paletteLowShift << 1);
    hw.paletteHighShift = static_cast<uint16_t>(hw.paletteHighShift << 1);
    if (!load) return;
    hw.lowShift = static_cast<uint16_t>((hw.lowShift & 0xFF00) | hw.lowLatch);
    hw.highShift = static_cast<uint16_t>((hw.highShift & 0xFF00) | hw.highLatch);
    hw.paletteLowShift = static_cast<uint16_t>((hw.paletteLowShift & 0xFF00) | ((hw.paletteLatch & 1) ? 0xFF : 0));
    hw.paletteHighShift = static_cast<uint16_t>((hw.paletteHighShift & 0xFF00) | ((hw.paletteLatch & 2) ? 0xFF : 0));
}

// Step `phase` (the dot's place in its 8-dot tile, 0-7) of a background
// tile fetch at dot `c`: nametable, attribute, pattern low, pattern high at
// 0, 2, 4, 6; coarse X on at 7 (and Y at dot 256).
inline void PPU::hwFetch(int phase, int c) {
    switch (phase) {
        case 0: {
            ntAddr = static_cast<uint16_t>(0x2000 | (v & 0x0FFF));
            hwBus(ntAddr);
            hw.nameLatch = vram[mirrorVramAddress(ntAddr)];
            break;
        }
        case 2: {
            atAddr = static_cast<uint16_t>(0x23C0 | (v & 0x0C00) | ((v >> 4) & 0x38) | ((v >> 2) & 0x07));
            hwBus(atAddr);
            const int shift = ((v >> 4) & 4) | (v & 2);
            hw.paletteLatch = static_cast<uint8_t>((vram[mirrorVramAddress(atAddr)] >> shift) & 3);
            break;
        }
        case 4: {
            const uint16_t p = static_cast<uint16_t>(((hw.ctrl & 0x10) << 8) + hw.nameLatch * 16 + ((v >> 12) & 7));
            hwBus(p);
            if (__builtin_expect(boardTiles, 0)) {
                const uint32_t row = mapper->backgroundTile(ntAddr, hw.nameLatch, (v >> 12) & 7);
                hw.lowLatch = row & 0xFF;
                hw.highLatch = (row >> 8) & 0xFF;
                hw.paletteLatch = (row >> 16) & 3;
            } else {
                hw.lowLatch = vram[p];
            }
            patternLow = hw.lowLatch;
            break;
        }
        case 6: {
            const uint16_t p = static_cast<uint16_t>(((hw.ctrl & 0x10) << 8) + hw.nameLatch * 16 + ((v >> 12) & 7) + 8);
            hwBus(p);
            if (!boardTiles) hw.highLatch = vram[p];
            patternHigh = hw.highLatch;
            if (boardWatchesFetches) mapper->patternFetched(context, p);
            break;
        }
        case 7:
            if (c == 256) hwIncrementY();
            hwIncrementX();
            break;
        default: break;
    }
}

// Everything a dot of a drawn line or the pre-render line does.
void PPU::hwVisibleDot() {
    const int c = cycle;
    const bool drawn = scanline < 240;
    if (scanline == 261 && c == 1) {
        nmiPending = 0;
        hw.status = 0;
        hw.vblankSuppressed = 0;
        hw.writesLocked = 0;
        vblank = 0;
    }
    if (!(hw.mask & 0x18)) {
        if (drawn && c >= 1 && c <= 256) hwOutput(c);
        if (c == 257) std::memset(hw.spriteLine, 0, sizeof hw.spriteLine);
        return;
    }
    // Background shifters: shift, and load the latches at a tile's end.
    if ((c >= 2 && c <= 257) || (c >= 322 && c <= 337)) hwShift(((c - 1) & 7) == 0);
    if (drawn && c >= 1 && c <= 256) hwOutput(c);
    if ((c >= 1 && c <= 256) || (c >= 321 && c <= 336)) {
        hwFetch((c - 1) & 7, c);
    } else if (c == 257) {
        v = static_cast<uint16_t>((v & ~0x041F) | (t & 0x041F));
    } else if (c == 337 || c == 339) {
        hwBus(static_cast<uint16_t>(0x2000 | (v & 0x0FFF)));
    }
    if (scanline == 261 && c >= 280 && c <= 304) v = static_cast<uint16_t>((v & ~0x7BE0) | (t & 0x7BE0));
    // Sprites.
    if (c >= 257 && c <= 320) {
        if (c == 257) std::memset(hw.spriteLine, 0, sizeof hw.spriteLine);
        oamAddr = 0;
        hwSpriteFetch((c - 257) >> 3, (c - 257) & 7);
    } else if (drawn && c >= 1 && c <= 64) {
        hw.oamBus = 0xFF;
        if (!(c & 1)) secondaryOam[(c >> 1) - 1] = 0xFF;
    } else if (drawn && c >= 65 && c <= 256) {
        if (c == 65) {
            hw.evalN = hw.evalM = hw.evalSlot = hw.evalFound = hw.sprite0Next = 0;
            hw.evalStep = 0;
        }
        hwEvaluate(c);
    } else if (c >= 321) {
        hw.oamBus = secondaryOam[0];
    }
}

// Dots `cycle` to `last` (at most 256) of a drawn line with rendering on,
// where nothing outside the PPU acts in between (no board watching the bus
// or the fetches, and the CPU waits): hwVisibleDot's steps for those dots,
// without its tests of where on the line they are.
void PPU::hwDrawRun(int last) {
    for (int d = cycle; d <= last; ++d) {
        const int phase = (d - 1) & 7;
        if (d >= 2) hwShift(phase == 0);
        hwOutput(d);
        if (d <= 64) {
            hw.oamBus = 0xFF;
            if (!(d & 1)) secondaryOam[(d >> 1) - 1] = 0xFF;
        } else {
            if (d == 65) {
                hw.evalN = hw.evalM = hw.evalSlot = hw.evalFound = hw.sprite0Next = 0;
                hw.evalStep = 0;
            }
            hwEvaluate(d);
        }
        if ((phase & 1) == 0 || phase == 7) hwFetch(phase, d);
    }
}

// Dots `cycle` (257 or later) to `last` (at most 340) of a drawn line with
// rendering on, where nothing outside the PPU acts in between: the
// horizontal copy, the sprite fetches for the next line, and the fetches
// of its first two tiles.
void PPU::hwTailRun(int last) {
    for (int d = cycle; d <= last; ++d) {
        if (d <= 320) {
            if (d == 257) {
                hwShift(true);
                v = static_cast<uint16_t>((v & ~0x041F) | (t & 0x041F));
                std::memset(hw.spriteLine, 0, sizeof hw.spriteLine);
            }
            oamAddr = 0;
            const int slot = (d - 257) >> 3, part = (d - 257) & 7;
            hw.oamBus = secondaryOam[4 * slot + (part < 3 ? part : 3)];
            if (part == 6 && slot < hw.evalFound) hwPaint(slot, hwSpriteAddress(slot));
            continue;
        }
        hw.oamBus = secondaryOam[0];
        if (d <= 336) {
            const int phase = (d - 1) & 7;
            if (d >= 322) hwShift(phase == 0);
            if ((phase & 1) == 0 || phase == 7) hwFetch(phase, d);
        } else if (d == 337) {
            hwShift(true);
        }
    }
}

bool PPU::runHardware(uint64_t until) {
    const uint64_t start = totalCycles;
    bool frameDone = false;
    const bool hook = boardWatchesBus;
    // Nothing outside the PPU watches its dots one by one: drawn dots go in
    // runs.
    const bool grouped = !hook && !boardWatchesA12 && !boardWatchesFetches && !boardTiles;
    while (totalCycles < until) {
        int32_t count = 1;  // dots run
        int32_t skip = 0;   // and a dot skipped
        const bool batch = grouped && scanline < 240 && (hw.mask & 0x18);
        if (batch && cycle >= 1 && cycle <= 256) {
            const uint64_t room = until - totalCycles;
            count = room < static_cast<uint64_t>(257 - cycle) ? static_cast<int32_t>(room) : 257 - cycle;
            hwDrawRun(cycle + count - 1);
        } else if (batch && cycle >= 257) {
            const uint64_t room = until - totalCycles;
            count = room < static_cast<uint64_t>(341 - cycle) ? static_cast<int32_t>(room) : 341 - cycle;
            hwTailRun(cycle + count - 1);
        } else if (grouped && scanline < 240 && !(hw.mask & 0x18) && cycle >= 1) {
            // Rendering off: the pixels up to dot 256, then nothing but the
            // sprite row's clearing at 257 to the line's end.
            const uint64_t room = until - totalCycles;
            if (cycle <= 256) {
                count = 257 - cycle;
                if (static_cast<uint64_t>(count) > room) count = static_cast<int32_t>(room);
                for (int d = cycle; d < cycle + count; ++d) hwOutput(d);
            } else {
                if (cycle == 257) std::memset(hw.spriteLine, 0, sizeof hw.spriteLine);
                count = 341 - cycle;
                if (static_cast<uint64_t>(count) > room) count = static_cast<int32_t>(room);
            }
        } else if (scanline < 240 || scanline == 261) {
            hwVisibleDot();
            // The odd frame's pre-render line ends a dot early with rendering on.
            if (scanline == 261 && cycle == 339 && hw.oddFrame && (hwSkipMask() & 0x18)) skip = 1;
        } else if (scanline == 241 && cycle == 1) {
            if (!hw.vblankSuppressed) nmiPending = 1;
            vblank = 1;
        } else if (!hook) {
            // Lines 240-260 do nothing but at 241 dot 1: skip to there, or
            // to the line's end.
            const int32_t next = scanline == 241 && cycle == 0 ? 1 : 341;
            const uint64_t room = until - totalCycles;
            count = next - cycle;
            if (static_cast<uint64_t>(count) > room) count = static_cast<int32_t>(room);
        }
        totalCycles += static_cast<uint64_t>(count);
        hw.dotClock += static_cast<uint64_t>(count);
        cycle += count + skip;
        if (cycle >= 341) {
            cycle = 0;
            ++scanline;
            renderDone = scanline >= 240;
            if (scanline == 262) {
                scanline = 0;
                renderDone = 0;
                ++frameCount;
                hw.oddFrame ^= 1;
                frameDone = true;
            }
        }
        if (hook && (boardWatchDot < 0 || cycle == boardWatchDot)) mapper->ppuCycleHook(context);
        if (frameDone) break;
    }
    if (boardCountsDots) mapper->countDots(context, totalCycles - start);
    return frameDone;
}

}  // namespace NES
