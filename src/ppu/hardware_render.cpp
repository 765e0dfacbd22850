// The hardware model's PPU runs (PPU::runHardware): the NTSC 2C02 dot by
// dot. 262 lines of 341 dots; lines 0-239 are drawn (pixel x at dot x + 1),
// 240 is idle, vertical blank starts at line 241 dot 1, and line 261 (the
// pre-render line) clears the flags at dot 1 and makes the fetches of a drawn
// line without drawing. The PAL 2C07 and the Dendy's PPU draw 312 lines
// (pre-render line 311; the Dendy's vblank starts at line 291), as
// preRenderLine and vblankLine say. While rendering is enabled:
//   dots 1-256 and 321-336 fetch a tile every 8 dots (nametable, attribute,
//   pattern low, pattern high at the 1st, 3rd, 5th and 7th) into latches
//   that load the shift registers' low bytes at dots 9, 17, ... 257 and 329,
//   337; the registers shift once a dot over 2-257 and 322-337;
//   coarse X moves on at every 8th dot, fine/coarse Y at dot 256, the
//   horizontal bits come back from t at 257 and the vertical ones over
//   280-304 of the pre-render line; 337 and 339 fetch the nametable again;
//   dots 1-64 clear secondary OAM, 65-256 evaluate the next line's
//   sprites, 257-320 fetch them (OAMADDR held at 0);
//   the pre-render line of an odd frame is one dot short (NTSC only).
// Where nothing outside the PPU watches a drawn line's dots one by one (a
// board watching A12 sees each fetch's address with its own dot's clock),
// the line goes in spans with the same results: the background a whole tile
// at a time, the sprite side in a loop of its own. Lines of idle dots are
// skipped together where nothing can happen.
#include <cstring>

#include "cpu/cpu.h"
#include "platform/compiler.h"
#include "ppu/loopy.h"
#include "ppu/palette.h"
#include "ppu/ppu.h"

namespace NES {

namespace {

// The RGB palette under each of the eight PPUMASK emphasis settings: each
// set bit (5 red, 6 green, 7 blue on NTSC; 5 green, 6 red on PAL and the
// Dendy) darkens the other two components; the $xE/$xF columns (the
// blacks) are left alone.
struct EmphasisTable {
    uint8_t rgb[8][64][3];
    explicit EmphasisTable(bool swapped) {
        constexpr double kDarken = 0.816;
        for (int bits = 0; bits < 8; ++bits) {
            // e: the bits in NTSC order (1 red, 2 green, 4 blue).
            const int e = swapped ? (bits & 4) | (bits & 1) << 1 | (bits & 2) >> 1 : bits;
            for (int c = 0; c < 64; ++c) {
                double r = paletteRGB[c][0], g = paletteRGB[c][1], b = paletteRGB[c][2];
                if ((c & 0x0F) < 0x0E) {
                    if (e & 1) g *= kDarken, b *= kDarken;
                    if (e & 2) r *= kDarken, b *= kDarken;
                    if (e & 4) r *= kDarken, g *= kDarken;
                }
                rgb[bits][c][0] = static_cast<uint8_t>(r + 0.5);
                rgb[bits][c][1] = static_cast<uint8_t>(g + 0.5);
                rgb[bits][c][2] = static_cast<uint8_t>(b + 0.5);
            }
        }
    }
};
const EmphasisTable kEmphasis(false);
const EmphasisTable kEmphasisSwapped(true);

// Each byte's bits spread to every fourth bit (bit j to bit 4j): the two
// pattern planes and two palette bits of eight pixels, each shifted by its
// place, make the pixels' 4-bit background colour indexes.
struct SpreadTable {
    uint32_t bits[256];
    SpreadTable() {
        for (int b = 0; b < 256; ++b) {
            bits[b] = 0;
            for (int j = 0; j < 8; ++j) bits[b] |= static_cast<uint32_t>((b >> j) & 1) << (4 * j);
        }
    }
};
const SpreadTable kSpread;

}  // namespace

const uint8_t (*hardwareEmphasis(bool swapped))[64][3] { return swapped ? kEmphasisSwapped.rgb : kEmphasis.rgb; }

// The address line the board watches: a fetch or a register access has put
// `address` on the PPU's bus at dot `clock` (hw.dotClock's count).
inline void PPU::hwBusAt(uint16_t address, uint64_t clock) {
    if (!boardWatchesA12) return;
    if (address & 0x1000) {
        if (!hw.a12) {
            hw.a12 = 1;
            if (clock - hw.a12Fell >= kA12LowDots) mapper->a12Rose(context);
        }
    } else if (hw.a12) {
        hw.a12 = 0;
        hw.a12Fell = clock;
    }
}

void PPU::hwBus(uint16_t address) { hwBusAt(address, hw.dotClock); }

// The dot clock of dot `d` of this line while a run is under way: a run
// moves `cycle` and the clock on only at its end.
inline uint64_t PPU::hwClockOf(int d) const { return hw.dotClock + static_cast<uint64_t>(d - cycle); }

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

// What the even part `part` (0, 2, 4 or 6) of sprite slot `slot`'s fetch
// puts on the bus: the nametable byte at v twice, then the pattern row's
// two planes.
uint16_t PPU::hwSpriteBusAddress(int slot, int part) const {
    if (part < 4) return nameAddress(v);
    return static_cast<uint16_t>(hwSpriteAddress(slot) + (part == 6 ? 8 : 0));
}

// Part `part` (0-7) of the fetch of sprite slot `slot` (dots 257-320): two
// dummy nametable reads, then the pattern row's two planes; the second
// lays the sprite's pixels into the next line (lower slots in front).
void PPU::hwSpriteFetch(int slot, int part) {
    hw.oamBus = secondaryOam[4 * slot + (part < 3 ? part : 3)];
    switch (part) {
        case 0:
        case 2:
        case 4: hwBus(hwSpriteBusAddress(slot, part)); break;
        case 6: {
            const uint16_t address = hwSpriteAddress(slot);
            hwBus(static_cast<uint16_t>(address + 8));
            if (slot >= hw.evalFound || scanline == preRenderLine) break;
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

// What an even evaluation dot does with `latch`, the OAM byte the odd dot
// before it read, on the state held in n, m, slot, found and step.
QUARNEL_FORCE_INLINE void PPU::hwEvaluateAct(uint8_t latch, unsigned height, uint8_t& n, uint8_t& m, uint8_t& slot,
                                             uint8_t& found, uint8_t& step) {
    const bool inRange = static_cast<unsigned>(scanline - latch) < height;
    switch (step) {
        case 0:  // a sprite's Y: copied, and the rest of it too when on the line
            secondaryOam[slot] = latch;
            if (inRange) {
                if (n == 0) hw.sprite0Next = 1;
                ++slot;
                m = 1;
                step = 1;
            } else if (++n == 64) {
                n = 0;
                step = 4;
            }
            break;
        case 1:
            secondaryOam[slot++] = latch;
            if (++m == 4) {
                m = 0;
                ++found;
                if (++n == 64) {
                    n = 0;
                    step = 4;
                } else {
                    step = found == 8 ? 2 : 0;
                }
            }
            break;
        case 2:
            // Eight found: every byte read is taken as a Y, and a miss moves
            // both the sprite and the byte on (the hardware's overflow bug).
            if (inRange) {
                hw.status |= 0x20;
                step = 3;
                hw.evalLeft = 3;
                if (++m == 4) {
                    m = 0;
                    n = (n + 1) & 63;
                }
            } else {
                m = (m + 1) & 3;
                if (++n == 64) {
                    n = 0;
                    m = 0;
                    step = 4;
                }
            }
            break;
        case 3:
            if (++m == 4) {
                m = 0;
                n = (n + 1) & 63;
            }
            if (--hw.evalLeft == 0) {
                m = 0;
                step = 4;
            }
            break;
        default: n = (n + 1) & 63; break;  // 4: done, n still moves on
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
    hwEvaluateAct(hw.oamLatch, (hw.ctrl & 0x20) ? 16 : 8, hw.evalN, hw.evalM, hw.evalSlot, hw.evalFound, hw.evalStep);
}

// The colour of pixel `pixel` (0-255) of a drawn line with rendering on, its
// background pixel `bg` (0-3) and palette already taken from the shifters:
// the sprite in front or behind, and sprite-0 hit.
inline uint8_t PPU::hwColour(int pixel, int bg, int palette, uint8_t mask) {
    uint8_t sprite = hw.spriteLine[pixel];
    if (!(mask & 0x10) || (pixel < 8 && !(mask & 0x04))) sprite = 0;
    if ((sprite & 0x20) && bg && pixel != 255) hw.status |= 0x40;
    uint8_t colour;
    if (sprite && (!bg || !(sprite & 0x10))) colour = vram[0x3F10 + (sprite & 0x0F)];
    else if (bg) colour = vram[0x3F00 + palette * 4 + bg];
    else colour = vram[0x3F00];
    if (mask & 0x01) colour &= 0x30;
    return static_cast<uint8_t>(colour & 0x3F);
}

// Pixel `index` of the picture in `colour` under the emphasis bits of
// `mask`; the RGB bytes are rewritten only where either changed.
inline void PPU::hwPut(int index, uint8_t colour, uint8_t mask) {
    const uint8_t emphasis = mask >> 5;
    if (colorCache[index] == colour && emphasisCache[index] == emphasis) return;
    colorCache[index] = colour;
    emphasisCache[index] = emphasis;
    std::memcpy(&frameBuffer[3 * index], emphasisRgb[emphasis][colour], 3);
}

// The pixel of dot `dot` (1-256) of a drawn line.
inline void PPU::hwOutput(int dot) {
    const int pixel = dot - 1;
    const uint8_t mask = hw.mask;
    if (!(mask & 0x18)) {
        hwBackdropRun(dot, dot);
        return;
    }
    int bg = 0, palette = 0;
    if ((mask & 0x08) && (pixel >= 8 || (mask & 0x02))) {
        const int bit = 15 - x;
        bg = ((hw.highShift >> bit) & 1) << 1 | ((hw.lowShift >> bit) & 1);
        palette = ((hw.paletteHighShift >> bit) & 1) << 1 | ((hw.paletteLowShift >> bit) & 1);
    }
    hwPut(scanline * 256 + pixel, hwColour(pixel, bg, palette, mask), mask);
}

// Dots `first` to `last` (within 1-256) of a drawn line with rendering off:
// the backdrop, or the palette entry v points at, all alike.
inline void PPU::hwBackdropRun(int first, int last) {
    const uint8_t mask = hw.mask;
    uint8_t colour = (v & 0x3F00) == 0x3F00 ? vram[mirrorVramAddress(v & 0x3FFF)] : vram[0x3F00];
    if (mask & 0x01) colour &= 0x30;
    colour &= 0x3F;
    const uint8_t emphasis = mask >> 5;
    const uint8_t* rgb = kEmphasis.rgb[emphasis][colour];
    const int row = scanline * 256 - 1;
    const uint64_t colours = colour * 0x0101010101010101ull, emphases = emphasis * 0x0101010101010101ull;
    for (int d = first; d <= last; ++d) {
        const int index = row + d;
        // Eight pixels already as they should be are passed over at once.
        if ((index & 7) == 0 && d + 7 <= last) {
            uint64_t was, wasEmphasis;
            std::memcpy(&was, &colorCache[index], 8);
            std::memcpy(&wasEmphasis, &emphasisCache[index], 8);
            if (was == colours && wasEmphasis == emphases) {
                d += 7;
                continue;
            }
        }
        if (colorCache[index] == colour && emphasisCache[index] == emphasis) continue;
        colorCache[index] = colour;
        emphasisCache[index] = emphasis;
        std::memcpy(&frameBuffer[3 * index], rgb, 3);
    }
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
            ntAddr = nameAddress(v);
            hwBusAt(ntAddr, hwClockOf(c));
            hw.nameLatch = vram[mirrorVramAddress(ntAddr)];
            break;
        }
        case 2: {
            atAddr = attributeAddress(v);
            hwBusAt(atAddr, hwClockOf(c));
            hw.paletteLatch = static_cast<uint8_t>((vram[mirrorVramAddress(atAddr)] >> quadrantShift(v)) & 3);
            break;
        }
        case 4: {
            const uint16_t p = patternAddress(hw.ctrl, hw.nameLatch, v);
            hwBusAt(p, hwClockOf(c));
            if (QUARNEL_UNLIKELY(boardTiles)) {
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
            const uint16_t p = static_cast<uint16_t>(patternAddress(hw.ctrl, hw.nameLatch, v) + 8);
            hwBusAt(p, hwClockOf(c));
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
    if (scanline == preRenderLine && c == 1) {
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
        hwBus(nameAddress(v));
    }
    if (scanline == preRenderLine && c >= 280 && c <= 304) v = static_cast<uint16_t>((v & ~0x7BE0) | (t & 0x7BE0));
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

// Dots `first` to `last` (within 1-256) of a drawn line's sprite side:
// secondary OAM cleared over 1-64, the next line's sprites evaluated over
// 65-256. Nothing of it touches what the background side does over the
// same dots, so each side runs its own loop.
inline void PPU::hwSpriteDots(int first, int last) {
    if (first <= 64) {
        const int end = last < 64 ? last : 64;
        // Even dots write $FF into the secondary OAM byte (dot / 2 - 1).
        const int from = (first + 1) >> 1, to = end >> 1;
        if (to >= from) std::memset(&secondaryOam[from - 1], 0xFF, static_cast<size_t>(to - from + 1));
        hw.oamBus = 0xFF;
        first = 65;
    }
    if (first > last) return;
    if (first == 65) {
        hw.evalN = hw.evalM = hw.evalSlot = hw.evalFound = hw.sprite0Next = 0;
        hw.evalStep = 0;
    }
    int d = first;
    if (!(d & 1)) hwEvaluate(d++);  // the second half of a read-act pair
    const int pairs = (last - d + 1) >> 1;
    if (pairs > 0) hwEvaluatePairs(pairs);
    d += 2 * pairs;
    if (d <= last) hwEvaluate(d);  // a read whose act the next run makes
}

// `pairs` pairs of evaluation dots (an odd dot's OAM read, the next even
// dot's act on it): hwEvaluate's steps with the state held in locals, and
// the passes over OAM after the 64th sprite (which only move n on) taken
// at once.
inline void PPU::hwEvaluatePairs(int pairs) {
    const unsigned height = (hw.ctrl & 0x20) ? 16 : 8;
    const int line = scanline;
    uint8_t n = hw.evalN, m = hw.evalM, slot = hw.evalSlot, found = hw.evalFound, step = hw.evalStep;
    uint8_t latch = hw.oamLatch;
    while (pairs > 0) {
        if (step == 0) {
            // Looking for sprites (m is 0): one off the line has its Y
            // copied to the same secondary OAM byte and n moves on, so a
            // stretch of them comes down to the last one's Y.
            const int limit = n + pairs < 64 ? n + pairs : 64;
            int k = n;
            while (k < limit && static_cast<unsigned>(line - oam[4 * k]) >= height) ++k;
            if (k > n) {
                latch = oam[4 * (k - 1)];
                secondaryOam[slot] = latch;
                pairs -= k - n;
                n = static_cast<uint8_t>(k);
                if (n == 64) {
                    n = 0;
                    step = 4;
                }
                continue;
            }
        }
        if (step == 4) {
            // Only n moves on: the last read is of sprite n + pairs - 1.
            latch = oam[(4 * (n + pairs - 1) + m) & 0xFF];
            n = static_cast<uint8_t>((n + pairs) & 63);
            break;
        }
        latch = oam[(4 * n + m) & 0xFF];
        hwEvaluateAct(latch, height, n, m, slot, found, step);
        --pairs;
    }
    hw.evalN = n;
    hw.evalM = m;
    hw.evalSlot = slot;
    hw.evalFound = found;
    hw.evalStep = step;
    hw.oamLatch = latch;
    hw.oamBus = latch;
}

// The background side of one dot (1-256) of a drawn line with rendering
// on: the shifters' step (and load at a tile's start), the pixel, the
// fetch of the dot's phase.
inline void PPU::hwBackgroundDot(int d) {
    const int phase = (d - 1) & 7;
    if (d >= 2) hwShift(phase == 0);
    hwOutput(d);
    if ((phase & 1) == 0 || phase == 7) hwFetch(phase, d);
}

// The background side of the whole tile of dots `d` to d + 7 (d = 8k + 1)
// of a drawn line with rendering on, where no board watches the bus, the
// fetches or the tiles: what the eight hwBackgroundDot calls do, at once.
// The dot starting the tile shifts the registers and loads their low bytes
// (none at dot 1), the pixel of dot d + i is bit 15 - x - i of what that
// leaves, and seven more shifts follow; the fetches of the tile's four
// bytes only change the latches, read at the next tile's start.
inline void PPU::hwBackgroundTile(int d, NametableMask tables) {
    uint32_t low = hw.lowShift, high = hw.highShift;
    uint32_t paletteLow = hw.paletteLowShift, paletteHigh = hw.paletteHighShift;
    if (d >= 2) {
        low = ((low << 1) & 0xFF00) | hw.lowLatch;
        high = ((high << 1) & 0xFF00) | hw.highLatch;
        paletteLow = ((paletteLow << 1) & 0xFF00) | ((hw.paletteLatch & 1) ? 0xFF : 0);
        paletteHigh = ((paletteHigh << 1) & 0xFF00) | ((hw.paletteLatch & 2) ? 0xFF : 0);
    }
    const uint8_t mask = hw.mask;
    const int x0 = d - 1;
    // The eight pixels' palette and pattern bits (palette * 4 + pixel), the
    // first in the top four bits: bits 15 - x down to 8 - x of each register.
    const int fine = this->x;
    uint32_t pixels = 0;
    if ((mask & 0x08) && (x0 >= 8 || (mask & 0x02))) {
        pixels = kSpread.bits[((low << fine) >> 8) & 0xFF] | kSpread.bits[((high << fine) >> 8) & 0xFF] << 1 |
            kSpread.bits[((paletteLow << fine) >> 8) & 0xFF] << 2 |
            kSpread.bits[((paletteHigh << fine) >> 8) & 0xFF] << 3;
    }
    uint8_t colours[8];
    uint64_t sprites;
    std::memcpy(&sprites, &hw.spriteLine[x0], 8);
    if (!(mask & 0x10) || (x0 < 8 && !(mask & 0x04))) sprites = 0;
    if (sprites == 0) {
        for (int i = 0; i < 4; ++i) {
            const uint16_t pair = hwColourPairs[(pixels >> (24 - 8 * i)) & 0xFF];
            std::memcpy(&colours[2 * i], &pair, 2);
        }
    } else {
        for (int i = 0; i < 8; ++i) {
            const uint32_t index = (pixels >> (28 - 4 * i)) & 15;
            colours[i] = hwColour(x0 + i, static_cast<int>(index & 3), static_cast<int>(index >> 2), mask);
        }
    }
    const int index = scanline * 256 + x0;
    const uint8_t emphasis = mask >> 5;
    uint64_t now, was, emphases;
    std::memcpy(&now, colours, 8);
    std::memcpy(&was, &colorCache[index], 8);
    std::memcpy(&emphases, &emphasisCache[index], 8);
    if (now != was || emphases != emphasis * 0x0101010101010101ull) {
        for (int i = 0; i < 8; ++i) hwPut(index + i, colours[i], mask);
    }
    hw.lowShift = static_cast<uint16_t>(low << 7);
    hw.highShift = static_cast<uint16_t>(high << 7);
    hw.paletteLowShift = static_cast<uint16_t>(paletteLow << 7);
    hw.paletteHighShift = static_cast<uint16_t>(paletteHigh << 7);
    // The fetches (dots d, d + 2, d + 4, d + 6) and coarse X (d + 7).
    ntAddr = nameAddress(v);
    hw.nameLatch = vram[(ntAddr & tables.keep) | tables.set];
    atAddr = attributeAddress(v);
    hw.paletteLatch = static_cast<uint8_t>((vram[(atAddr & tables.keep) | tables.set] >> quadrantShift(v)) & 3);
    const uint16_t pattern = patternAddress(hw.ctrl, hw.nameLatch, v);
    hw.lowLatch = patternLow = vram[pattern];
    hw.highLatch = patternHigh = vram[pattern + 8];
    if (boardWatchesA12) {
        const uint64_t clock = hwClockOf(d);
        hwBusAt(ntAddr, clock);
        hwBusAt(atAddr, clock + 2);
        hwBusAt(pattern, clock + 4);
        hwBusAt(static_cast<uint16_t>(pattern + 8), clock + 6);
    }
    if (d + 7 == 256) hwIncrementY();
    hwIncrementX();
}

// Dots `cycle` to `last` (at most 256) of a drawn line with rendering on,
// where nothing outside the PPU acts in between (no board watching the bus
// or the fetches, and the CPU waits): the sprite side, then the background
// side a whole tile at a time where the run covers one.
void PPU::hwDrawRun(int last) {
    const int first = cycle;
    hwSpriteDots(first, last);
    int d = first;
    for (; d <= last && ((d - 1) & 7) != 0; ++d) hwBackgroundDot(d);
    if (d + 7 > last) {
        for (; d <= last; ++d) hwBackgroundDot(d);
        return;
    }
    // The colour of each palette * 4 + pixel without a sprite in front
    // (pixel 0, the backdrop): palette RAM and PPUMASK hold still over a
    // run. Their pairs (hwColourPairs) are worked out again only when they
    // differ from the last run's.
    uint8_t backgroundColours[16];
    const uint8_t grey = (hw.mask & 0x01) ? 0x30 : 0x3F;
    for (int i = 0; i < 16; ++i)
        backgroundColours[i] = static_cast<uint8_t>((i & 3 ? vram[0x3F00 + i] : vram[0x3F00]) & grey & 0x3F);
    if (!hwColourPairsValid || std::memcmp(hwColourPairsKey, backgroundColours, 16) != 0) {
        for (int i = 0; i < 256; ++i) {
            const uint8_t pair[2] = {backgroundColours[i >> 4], backgroundColours[i & 15]};
            std::memcpy(&hwColourPairs[i], pair, 2);
        }
        std::memcpy(hwColourPairsKey, backgroundColours, 16);
        hwColourPairsValid = true;
    }
    const NametableMask tables = nametableMask();
    for (; d + 7 <= last; d += 8) hwBackgroundTile(d, tables);
    for (; d <= last; ++d) hwBackgroundDot(d);
}

// Dots `cycle` (257 or later) to `last` (at most 340) of a drawn line with
// rendering on, where nothing outside the PPU acts in between: the
// horizontal copy, the sprite fetches for the next line, and the fetches
// of its first two tiles.
void PPU::hwTailRun(int last) {
    int d = cycle;
    if (d <= 320) {
        const int end = last < 320 ? last : 320;
        if (d == 257) {
            hwShift(true);
            v = static_cast<uint16_t>((v & ~0x041F) | (t & 0x041F));
            std::memset(hw.spriteLine, 0, sizeof hw.spriteLine);
        }
        oamAddr = 0;
        // Slot s's fetch takes dots 257 + 8s to 257 + 8s + 7: the
        // nametable twice (parts 0 and 2), then its pattern row's planes
        // (4 and 6), whose second lays its pixels; the OAM bus ends on what
        // the run's last dot read.
        for (int slot = (d - 257) >> 3; slot < 8; ++slot) {
            const int base = 257 + 8 * slot;
            if (base > end) break;
            if (boardWatchesA12) {
                for (int part = 0; part < 8; part += 2) {
                    if (base + part < d || base + part > end) continue;
                    hwBusAt(hwSpriteBusAddress(slot, part), hwClockOf(base + part));
                }
            }
            if (base + 6 >= d && base + 6 <= end && slot < hw.evalFound) hwPaint(slot, hwSpriteAddress(slot));
        }
        const int part = (end - 257) & 7;
        hw.oamBus = secondaryOam[4 * ((end - 257) >> 3) + (part < 3 ? part : 3)];
        d = end + 1;
    }
    for (; d <= last; ++d) {
        hw.oamBus = secondaryOam[0];
        if (d <= 336) {
            const int phase = (d - 1) & 7;
            if (d >= 322) hwShift(phase == 0);
            if ((phase & 1) == 0 || phase == 7) hwFetch(phase, d);
        } else {
            if (d == 337) hwShift(true);
            // The two nametable fetches that end the line.
            if (d == 337 || d == 339) hwBusAt(nameAddress(v), hwClockOf(d));
        }
    }
}

bool PPU::runHardware(uint64_t until) {
    const uint64_t start = totalCycles;
    bool frameDone = false;
    const bool hook = boardWatchesBus;
    // Nothing outside the PPU watches its dots one by one (a board that
    // watches A12 sees each fetch's address with its dot's clock): drawn
    // dots go in runs.
    const bool grouped = !hook && !boardWatchesFetches && !boardTiles;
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
                hwBackdropRun(cycle, cycle + count - 1);
            } else {
                if (cycle == 257) std::memset(hw.spriteLine, 0, sizeof hw.spriteLine);
                count = 341 - cycle;
                if (static_cast<uint64_t>(count) > room) count = static_cast<int32_t>(room);
            }
        } else if (scanline < 240 || scanline == preRenderLine) {
            hwVisibleDot();
            // The odd frame's pre-render line ends a dot early with rendering
            // on (NTSC), as PPUMASK stood a dot before.
            if (scanline == preRenderLine && cycle == 339 && hw.oddFrame && oddFrameSkip && (hwSkipMask() & 0x18))
                skip = 1;
        } else if (scanline == vblankLine && cycle == 1) {
            if (!hw.vblankSuppressed) nmiPending = 1;
            vblank = 1;
        } else if (!hook) {
            // The lines after the picture do nothing but at the vblank
            // line's dot 1: skip to there, or to the line's end.
            const int32_t next = scanline == vblankLine && cycle == 0 ? 1 : 341;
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
            if (scanline > preRenderLine) {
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
