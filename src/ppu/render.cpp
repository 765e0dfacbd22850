// One PPU dot: tile fetches, sprite evaluation, pixel composition, scroll
// updates and vertical blank. Scanlines 0-239 are drawn, pixel x of line y at
// dot x + 1; every frame is 262 lines of 341 dots.
#include <cstring>

#include "ppu/palette.h"
#include "ppu/ppu.h"

namespace NES {

namespace {

// Bit 7 - i of a pattern byte moved to bit 2i.
struct SpreadTable {
    uint16_t entry[256];
    constexpr SpreadTable() : entry() {
        for (int b = 0; b < 256; ++b)
            for (int i = 0; i < 8; ++i) entry[b] = static_cast<uint16_t>(entry[b] | ((b >> (7 - i)) & 1) << (2 * i));
    }
};
constexpr SpreadTable kSpreadTable;
constexpr const uint16_t* kSpread = kSpreadTable.entry;

// mirrorVramAddress for nametable addresses ($2000-$2FFF), as a mask and a
// bit pattern per mirroring: horizontal, vertical, four-screen, single-screen.
struct NametableFold {
    uint16_t keep, set;
};
constexpr NametableFold kNametableFold[4] = {{0xFBFF, 0}, {0xF7FF, 0}, {0xFFFF, 0}, {0x03FF, 0x2000}};

}  // namespace

void PPU::step() { run(totalCycles + 1); }

bool PPU::run(uint64_t until) {
    // PPUCTRL, PPUMASK and PPU memory change only through CPU writes (and
    // from Python between runs), and the CPU waits while the PPU catches up:
    // read them once for the whole run.
    const uint8_t ctrl = *ctrlCell, mask = *maskCell;
    const bool hook = mapper->hasCycleHook;
    const int32_t hookDot = hook ? mapper->cycleHookDot : -1;
    renderingEnabled = (mask & 0x18) != 0;
    const NametableFold fold = kNametableFold[static_cast<uint32_t>(mirroring) < 4 ? mirroring : 2];
    const uint16_t atCell = (atAddr & 0xF000) == 0x2000 ? static_cast<uint16_t>((atAddr & fold.keep) | fold.set)
                                                        : mirrorVramAddress(atAddr);  // before the first fetch
    tilePalette = static_cast<uint8_t>((vram[atCell] >> attributeShift) & 3);
    while (totalCycles < until) {
        if (!renderDone && cycle >= 1 && cycle <= 256) {
            drawDots(until, ctrl, mask, hook, hookDot);
            continue;
        }
        if (!(hook && hookDot < 0)) {
            // Dots that only move the counters on are skipped together, up
            // to the next dot that does something or that the hook acts at.
            int64_t count = idleUntil() - cycle;
            if (count > 0) {
                if (count > static_cast<int64_t>(until - totalCycles)) count = static_cast<int64_t>(until - totalCycles);
                if (hook) {
                    if (hookDot > cycle && hookDot <= cycle + count) count = hookDot - cycle - 1;
                    if (hookDot == 0 && cycle + count == 341) --count;
                }
                if (count > 0) {
                    if (endDots(static_cast<int32_t>(count))) return true;
                    continue;
                }
            }
        }
        if (!renderDone) {
            if (cycle == 257 && renderingEnabled) {
                v = static_cast<uint16_t>((v & ~0x041F) | (t & 0x041F));
                oamAddr = 0;
                loadLineSprites();
            }
        } else {
            blankLine();
        }
        const bool frameDone = endDots(1);
        if (hook && (hookDot < 0 || cycle == hookDot)) mapper->ppuCycleHook(context);
        if (frameDone) return true;  // the frame is complete: let the caller see it
    }
    return false;
}

uint64_t PPU::nextVisibleDot() const {
    constexpr int32_t kFrameDots = 262 * 341;
    const int32_t here = scanline * 341 + cycle;
    // Dots to the flag changes at dot 1 of lines 241 and 261 (0 when one is
    // the next dot to run), and to the frame's end.
    int32_t dots = kFrameDots - here;
    constexpr int32_t kFlagDots[2] = {241 * 341 + 1, 261 * 341 + 1};
    for (const int32_t at : kFlagDots) {
        const int32_t d = at >= here ? at - here : at - here + kFrameDots;
        if (d < dots) dots = d;
    }
    if (mapper->hasCycleHook) {
        // A hook at every dot: no lag at all. Else the hook runs on reaching
        // its dot, and has run already for the dot the PPU is at.
        if (mapper->cycleHookDot < 0) return totalCycles;
        int32_t d = mapper->cycleHookDot - cycle;
        if (d <= 0) d += 341;
        if (d < dots) dots = d;
    }
    return totalCycles + static_cast<uint64_t>(dots);
}

// The first cycle of this line, from `cycle` on, at which a dot outside
// the drawn pixels does something (`cycle` itself when this one does);
// 341 when none does.
inline int32_t PPU::idleUntil() const {
    if (!renderDone) {
        if (cycle == 0) return 1;
        return cycle == 257 && renderingEnabled ? cycle : 341;
    }
    if (scanline == 241 || scanline == 261) {
        if (cycle <= 1) return 1;
        if (scanline == 261 && renderingEnabled) {
            if (cycle < 280) return 280;
            if (cycle <= 304) return cycle;
        }
    }
    return 341;
}

// Counts `count` dots done (never past the end of the line). True when they
// ended the frame.
inline bool PPU::endDots(int32_t count) {
    totalCycles += static_cast<uint64_t>(count);
    cycle += count;
    if (cycle == 341) {
        cycle = 0;
        // Dot 340 of line 239 ends the drawn part of the frame. Nothing
        // looks at renderDone before the next dot, so it is set here.
        if (++scanline == 240) {
            renderDone = 1;
        } else if (scanline == 262) {
            ++frameCount;
            scanline = 0;
            renderDone = 0;
            return true;
        }
    }
    return false;
}

// Dots 1-256 of a drawn line, until cycle 257 or `until`. The counters the
// loop moves live in locals: the stores into the picture could alias them.
inline void PPU::drawDots(uint64_t until, uint8_t ctrl, uint8_t mask, bool hook, int32_t hookDot) {
    const bool rendering = renderingEnabled;
    const int32_t first = cycle;
    const uint64_t room = until - totalCycles;
    const int32_t last = room >= static_cast<uint64_t>(257 - first) ? 256 : first + static_cast<int32_t>(room) - 1;
    const uint64_t total = totalCycles;
    int32_t dot = first;
    int fineX = fineXCounter;
    uint16_t pixels = tilePixels;
    int32_t fetched = -1;  // the address of the last fetch in this span
    // Sprite evaluation shares no state with the pixels: the whole span's
    // steps are done first. Until eight sprites are found only even dots
    // from 130 on copy.
    if (first == 1) resetSpriteEvaluation(mask);
    if (rendering) {
        for (int32_t d = first > 129 ? first : 129; d <= last; ++d) {
            if (spritesFound < 8 && ((d & 1) || d < 130)) continue;
            evaluateSprites(ctrl, d);
        }
    }
    while (dot <= last) {
        if (!spriteActive && dot > 8 && !(hook && hookDot < 0)) {
            // Plain background pixels, up to the next dot that fetches a
            // tile, moves the scroll, calls the hook or where a sprite begins
            // (its counter then reads 0; until then counters only fall).
            // A tile's first dot loads the tile as below, then joins them.
            const bool loads = rendering && ((dot - 1) & 7) == 0;
            if (loads) {
                if (v != fetched) fetchTile(v, ctrl);
                fetched = v;
                fineX = x;
                pixels = tilePixels;
            }
            int32_t stop = dot + 6 - fineX;  // the dot before the tile's last
            for (uint8_t live = spritesCounting; live; live &= static_cast<uint8_t>(live - 1)) {
                const int32_t begins = dot + spriteX[__builtin_ctz(live)];
                if (begins - 1 < stop) stop = begins - 1;
            }
            if (stop > last) stop = last;
            if (stop > 255) stop = 255;
            if (rendering) {
                const int32_t r = dot & 7;
                // Dots 8k (coarse X) and 8k + 1 (load), this one excepted.
                const int32_t next = r == 0 ? dot : loads ? dot + 7 : dot + 8 - r;
                if (next - 1 < stop) stop = next - 1;
            }
            if (hook && hookDot > dot && hookDot - 2 < stop) stop = hookDot - 2;
            if (stop >= dot) {
                uint8_t colors[4];
                colors[0] = vram[0x3F00];
                for (int px = 1; px < 4; ++px)
                    colors[px] = (mask & 0x08) ? vram[0x3F00 + tilePalette * 4 + px] : colors[0];
                uint8_t* cache = &colorCache[scanline * 256 - 1];
                const int32_t count = stop - dot + 1;
                for (; dot <= stop; ++dot, ++fineX) {
                    const uint8_t k = colors[(pixels >> (2 * fineX)) & 3];
                    if (cache[dot] != k) outputPixel(scanline * 256 + dot - 1, k);
                }
                for (uint8_t live = spritesCounting; live; live &= static_cast<uint8_t>(live - 1))
                    spriteX[__builtin_ctz(live)] -= count;
                if (dot > last) break;
            }
        }
        // Sprite counters: a sprite at X is active for pixels X to X + 7.
        // Sprites past their last pixel are dropped from `spritesCounting`:
        // their counter would only keep falling, which changes nothing.
        for (uint8_t live = spritesCounting; live;) {
            const int i = __builtin_ctz(live);
            const uint8_t bit = static_cast<uint8_t>(1 << i);
            live &= static_cast<uint8_t>(live - 1);
            if (spriteActive & bit) --spriteColumn[i];
            if (spriteX[i] == 0) {
                spriteActive |= bit;
            } else if (spriteX[i] < -7) {
                spriteActive &= static_cast<uint8_t>(~bit);
                spritesCounting &= static_cast<uint8_t>(~bit);
            }
            --spriteX[i];
        }
        if (((dot - 1) & 7) == 0 && rendering) {
            // The tile may be the one fetched at the last tile's end (fine X
            // 0), from the same memory: then it is loaded already.
            if (v != fetched) fetchTile(v, ctrl);
            fineX = x;
            pixels = tilePixels;
        }
        if (dot == 256 && rendering) incrementVertical();
        composePixel(ctrl, mask, dot, fineX, pixels);
        if (++fineX == 8) {
            // The next tile is needed before the coarse X increment at the
            // tile's last dot: fetch the address that follows v.
            fineX = 0;
            fetched = (v & 0x1F) == 31 ? static_cast<uint16_t>((v & 0xFFE0) ^ 0x0400) : static_cast<uint16_t>(v + 1);
            fetchTile(static_cast<uint16_t>(fetched), ctrl);
            pixels = tilePixels;
        }
        // Coarse X moves on at dots 8, 16, ... 248 (not at 256).
        if ((dot & 7) == 0 && rendering && dot <= 248) {
            if ((v & 0x1F) == 31) v = static_cast<uint16_t>((v & 0xFFE0) ^ 0x0400);
            else ++v;
        }
        ++dot;
        if (hook && (hookDot < 0 || dot == hookDot)) {
            cycle = dot;
            totalCycles = total + static_cast<uint64_t>(dot - first);
            fineXCounter = static_cast<uint8_t>(fineX);
            mapper->ppuCycleHook(context);
        }
    }
    cycle = dot;
    totalCycles = total + static_cast<uint64_t>(dot - first);
    fineXCounter = static_cast<uint8_t>(fineX);
}

inline void PPU::blankLine() {
    if (scanline == 241 && cycle == 1) {
        if (!vblank) {
            vblank = 1;
            if (!suppressNmi) nmiPending = 1;
            if (!suppressVblank) *statusCell |= 0x80;
        }
    } else if (scanline == 261) {
        if (cycle == 1) {
            nmiPending = suppressNmi = suppressVblank = 0;
            *statusCell &= 0x1F;
            vblank = 0;
        } else if (cycle >= 280 && cycle <= 304 && renderingEnabled) {
            v = static_cast<uint16_t>((v & ~0x7BE0) | (t & 0x7BE0));
        }
    }
}

inline void PPU::fetchTile(uint16_t a, uint8_t ctrl) {
    ntAddr = static_cast<uint16_t>(0x2000 | (a & 0x0FFF));
    atAddr = static_cast<uint16_t>(0x23C0 | (a & 0x0C00) | ((a >> 4) & 0x38) | ((a >> 2) & 0x07));
    // Which 2-bit field of the attribute byte: coarse Y bit 1, coarse X bit 1.
    attributeShift = static_cast<uint8_t>((((ntAddr >> 6) & 1) * 2 + ((ntAddr >> 1) & 1)) * 2);
    // Values other than 0-3 fold as four-screen does.
    const NametableFold fold = kNametableFold[static_cast<uint32_t>(mirroring) < 4 ? mirroring : 2];
    const uint8_t tile = vram[(ntAddr & fold.keep) | fold.set];
    const uint16_t p = static_cast<uint16_t>(((ctrl & 0x10) ? 0x1000 : 0) + tile * 16 + ((v >> 12) & 7));
    patternLow = vram[p];       // pattern addresses fold onto themselves
    patternHigh = vram[p + 8];
    // The row's eight pixels, two bits each, leftmost lowest: one shift per dot.
    tilePixels = static_cast<uint16_t>(kSpread[patternLow] | kSpread[patternHigh] << 1);
    tilePalette = static_cast<uint8_t>((vram[(atAddr & fold.keep) | fold.set] >> attributeShift) & 3);
}

inline void PPU::incrementVertical() {
    if ((v & 0x7000) != 0x7000) {
        v = static_cast<uint16_t>(v + 0x1000);
        return;
    }
    v &= static_cast<uint16_t>(~0x7000);
    int coarseY = (v >> 5) & 31;
    if (coarseY == 29) {
        coarseY = 0;
        v ^= 0x0800;
    } else if (coarseY == 31) {
        coarseY = 0;
    } else {
        ++coarseY;
    }
    v = static_cast<uint16_t>((v & ~0x03E0) | (coarseY << 5));
}

inline void PPU::resetSpriteEvaluation(uint8_t mask) {
    // With sprites hidden nothing is reset: the previous line's results stay.
    if (!(mask & 0x10)) return;
    std::memset(secondaryOam, 0xFF, sizeof secondaryOam);
    evalIndex = evalByte = evalDone = spritesFound = sprite0Found = 0;
}

inline void PPU::evaluateSprites(uint8_t ctrl, int32_t dot) {
    if (spritesFound < 8 && (dot & 1 || dot < 130)) return;  // copies happen at even dots from 130
    const int height = (ctrl & 0x20) ? 16 : 8;
    if (spritesFound >= 8) {
        // Overflow search: the byte offset drifts with each miss, as on the chip.
        const uint8_t y = oam[static_cast<uint8_t>(evalIndex + evalByte)];
        const int d = scanline - y;
        if (d >= 0 && d < height) {
            *statusCell |= 0x20;
        } else {
            evalByte = (evalByte + 1) & 3;
        }
        evalIndex = static_cast<uint8_t>(evalIndex + 4);
        return;
    }
    const uint8_t y1 = static_cast<uint8_t>(oam[evalIndex] + 1);
    if (!evalDone && y1 != 0) {
        uint8_t* slot = &secondaryOam[4 * spritesFound];
        slot[0] = y1;
        const int d = (scanline == 239 ? 0 : scanline + 1) - y1;  // the next line; line 0 after 239
        if (d >= 0 && d < height && y1 < 240) {
            std::memcpy(slot + 1, &oam[evalIndex + 1], 3);
            nextSpriteX[spritesFound] = oam[evalIndex + 3];
            if (evalIndex == 0) sprite0Found = 1;
            ++spritesFound;
        }
    }
    evalIndex = static_cast<uint8_t>(evalIndex + 4);
    if (evalIndex == 0) evalDone = 1;
}

inline void PPU::loadLineSprites() {
    std::memcpy(lineSprites, secondaryOam, 4u * spritesFound);
    lineSpriteCount = static_cast<int8_t>(spritesFound);
    sprite0OnLine = sprite0Found;
    spriteActive = 0;
    std::memcpy(spriteX, nextSpriteX, sizeof spriteX);
    for (int i = 0; i < spritesFound; ++i) spriteColumn[i] = 7;
    spritesCounting = static_cast<uint8_t>((1u << spritesFound) - 1);
}

inline void PPU::composePixel(uint8_t ctrl, uint8_t mask, int32_t dot, int fineX, uint16_t pixels) {
    const int bgPixel = (pixels >> (2 * fineX)) & 3;
    const int bgPalette = tilePalette;

    int spritePixel = 0, spritePalette = 0, spriteSlot = 0;
    bool spriteBehind = false;
    if (spriteActive) {
        const bool tall = (ctrl & 0x20) != 0;
        for (int i = lineSpriteCount - 1; i >= 0; --i) {
            if (!(spriteActive & (1 << i))) continue;
            const uint8_t* sprite = &lineSprites[4 * i];
            const uint8_t tile = sprite[1], attributes = sprite[2];
            const uint8_t d = static_cast<uint8_t>(scanline - sprite[0]);
            const uint8_t row = (attributes & 0x80) ? static_cast<uint8_t>((tall ? 15 : 7) - d) : d;
            const int table = tall ? (tile & 1) : ((ctrl >> 3) & 1);
            const int first = tall ? (tile & 0xFE) : tile;
            const uint16_t address =
                static_cast<uint16_t>(table * 0x1000 + ((first + (row >> 3)) & 0xFF) * 16 + (row & 7));
            const int column = (attributes & 0x40) ? 7 - spriteColumn[i] : spriteColumn[i];
            const int px = ((vram[(address + 8) & 0x1FFF] >> column) & 1) << 1 | ((vram[address & 0x1FFF] >> column) & 1);
            if (px) {
                spritePixel = px;
                spritePalette = attributes & 3;
                spriteBehind = (attributes & 0x20) != 0;
                spriteSlot = i;
            }
        }
    }

    // Sprite 0 hit ignores the left-8 masks, the priority bit and the position.
    if (sprite0OnLine && spriteSlot == 0 && (mask & 0x18) == 0x18 && spritePixel && bgPixel) *statusCell |= 0x40;

    const bool spriteShown = spritePixel && (mask & 0x10) && (bgPixel == 0 || !spriteBehind);
    int pixel, palette;
    uint16_t base;
    if (spriteShown) {
        pixel = spritePixel;
        palette = spritePalette;
        base = 0x3F10;
    } else {
        pixel = (mask & 0x08) ? bgPixel : 0;
        palette = bgPalette;
        base = 0x3F00;
    }
    // An opaque pixel's address is never a multiple of 4 and a transparent
    // one is $3F00 or $3F10, which folds to $3F00: no other fold is needed.
    uint16_t paletteAddress = 0x3F00;
    if (pixel && !(dot <= 8 && (spriteShown ? !(mask & 0x04) : !(mask & 0x02))))
        paletteAddress = static_cast<uint16_t>(base + palette * 4 + pixel);

    outputPixel(scanline * 256 + dot - 1, vram[paletteAddress]);
}

inline void PPU::outputPixel(int index, uint8_t paletteByte) {
    // Only a changed palette byte rewrites the picture.
    if (colorCache[index] == paletteByte) return;
    colorCache[index] = paletteByte;
    // Bytes of 64 and more (PPUDATA stores all eight bits) use their low six.
    std::memcpy(&frameBuffer[3 * index], paletteRGB[paletteByte & 0x3F], 3);
}

}  // namespace NES
