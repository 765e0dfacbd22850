// The product path's PPU runs (PPU::run): the dots up to a target, the
// drawn pixels in spans (tile fetches, sprite evaluation and composition,
// eight pixels at a time where it can), the dots that only move the
// counters skipped together, and scroll updates, vertical blank and the
// mapper's dot hook at their dots. Scanlines 0-239 are drawn, pixel x of
// line y at dot x + 1; every frame is 262 lines of 341 dots.
#include <cstring>
#include <type_traits>

#include "platform/compiler.h"
#if defined(QUARNEL_SSE2)
#include <emmintrin.h>
#endif
#include "ppu/loopy.h"
#include "ppu/palette.h"
#include "ppu/ppu.h"

// Eight palette bytes go into one 64-bit word, leftmost pixel lowest.
static_assert(QUARNEL_LITTLE_ENDIAN, "the picture is written in 8-byte groups");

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
// bit pattern per mirroring: horizontal, vertical, four-screen, one screen
// lower, one screen upper.
struct NametableFold {
    uint16_t keep, set;
};
constexpr NametableFold kNametableFold[5] = {{0xFBFF, 0}, {0xF7FF, 0}, {0xFFFF, 0}, {0x03FF, 0x2000}, {0x03FF, 0x2400}};

}  // namespace

void PPU::step() { run(totalCycles + 1); }

bool PPU::run(uint64_t until) {
    const uint64_t start = totalCycles;
    const bool frameDone = runDots(until);
    // A board that counts dots takes the whole run's at once: nothing sees
    // its count or the IRQ line before the run ends.
    if (boardCountsDots) mapper->countDots(context, totalCycles - start);
    return frameDone;
}

inline bool PPU::runDots(uint64_t until) {
    // PPUCTRL, PPUMASK and PPU memory change only through CPU writes (and
    // from Python between runs), and the CPU waits while the PPU catches up:
    // read them once for the whole run.
    const uint8_t ctrl = *ctrlCell, mask = *maskCell;
    const bool hook = boardWatchesBus;
    const int32_t hookDot = boardWatchDot;
    renderingEnabled = (mask & 0x18) != 0;
    const NametableFold fold = kNametableFold[static_cast<uint32_t>(mirroring) < 5 ? mirroring : 2];
    const uint16_t atCell = (atAddr & 0xF000) == 0x2000 ? static_cast<uint16_t>((atAddr & fold.keep) | fold.set)
                                                        : mirrorVramAddress(atAddr);  // before the first fetch
    tilePalette = boardTiles ? static_cast<uint8_t>((mapper->backgroundTile(ntAddr, 0, 0) >> 16) & 3)
                             : static_cast<uint8_t>((vram[atCell] >> attributeShift) & 3);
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
                if (count > static_cast<int64_t>(until - totalCycles))
                    count = static_cast<int64_t>(until - totalCycles);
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
                if (boardWatchesFetches) spriteFetches(ctrl);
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

namespace {

// PPU::nextVisibleDot for a frame of `lines` lines whose vblank flag rises
// at dot 1 of `vblankLine` and falls at dot 1 of `preRender`.
QUARNEL_FORCE_INLINE uint64_t visibleDotIn(const PPU& p, int32_t lines, int32_t vblankLine, int32_t preRender) {
    const int32_t frameDots = lines * 341;
    const int32_t here = p.scanline * 341 + p.cycle;
    // Dots to the flag changes at dot 1 of the vblank and pre-render lines
    // (0 when one is the next dot to run), and to the frame's end.
    int32_t dots = frameDots - here;
    const int32_t flagDots[2] = {vblankLine * 341 + 1, preRender * 341 + 1};
    for (const int32_t at : flagDots) {
        const int32_t d = at >= here ? at - here : at - here + frameDots;
        if (d < dots) dots = d;
    }
    if (p.boardIrqAtWatch) {
        // A watch at every dot: no lag at all. Else the watch runs on
        // reaching its dot, and has run already for the dot the PPU is at.
        if (p.boardWatchDot < 0) return p.totalCycles;
        int32_t d = p.boardWatchDot - p.cycle;
        if (d <= 0) d += 341;
        if (d < dots) dots = d;
    }
    if (p.boardIrqFromDots) {
        // The count raises IRQ after the dot that brings it to zero.
        const uint64_t d = p.mapper->dotsUntilIrq();
        if (d < static_cast<uint64_t>(dots)) dots = static_cast<int32_t>(d);
    }
    return p.totalCycles + static_cast<uint64_t>(dots);
}

}  // namespace

uint64_t PPU::nextVisibleDot() const { return visibleDotIn(*this, 262, 241, 261); }

uint64_t PPU::hardwareVisibleDot() const { return visibleDotIn(*this, preRenderLine + 1, vblankLine, preRenderLine); }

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

// A background tile's pattern row (as tilePixels) and palette, as fetchTile
// reads them, without touching the fetch fields.
struct TileRow {
    uint16_t pixels;
    uint8_t palette;
};
QUARNEL_FORCE_INLINE TileRow fetchRow(const uint8_t* vram, uint16_t a, NametableFold fold, uint16_t patternBase) {
    const uint8_t name = vram[((0x2000 | (a & 0x0FFF)) & fold.keep) | fold.set];
    const uint16_t p = static_cast<uint16_t>(patternBase + name * 16 + ((a >> 12) & 7));
    const uint16_t at = attributeAddress(a);
    return {static_cast<uint16_t>(kSpread[vram[p]] | kSpread[vram[p + 8]] << 1),
            static_cast<uint8_t>((vram[(at & fold.keep) | fold.set] >> (((a >> 4) & 4) | (a & 2))) & 3)};
}

// Dots 1-256 of a drawn line, from `cycle` up to cycle 257, `until` or the
// hook's dot, whichever comes first. PPU memory, PPUCTRL and PPUMASK hold
// still for the whole span, so the sprites' pixels are laid out once for it
// and the background goes by whole 8-dot groups (dots 8k+1 to 8k+8), with
// single dots only at a span's ragged ends. Every field ends as the dot-by-dot
// order of the hardware leaves it:
//   at dot 8k+1 the tile at v is fetched and the fine-X counter set to x;
//   each dot shows the pixel under the counter, which then moves on, and on
//   wrapping fetches the tile after v;
//   at dots 8, 16, ... 248 coarse X moves on, at dot 256 v moves down a row
//   (before that dot's wrap fetch).
inline void PPU::drawDots(uint64_t until, uint8_t ctrl, uint8_t mask, bool hook, int32_t hookDot) {
    const bool rendering = renderingEnabled;
    const int32_t first = cycle;
    const uint64_t room = until - totalCycles;
    int32_t last = room >= static_cast<uint64_t>(257 - first) ? 256 : first + static_cast<int32_t>(room) - 1;
    if (hook) {
        // The hook runs between dots: end the span where it is due.
        if (hookDot < 0) last = first;
        else if (hookDot > first && hookDot - 1 < last) last = hookDot - 1;
    }
    // A board that switches pattern memory on fetched tiles: the span ends
    // at its next fetch (PPU::watchedSpanEnd).
    const bool watch = boardWatchesFetches && rendering;
    if (QUARNEL_UNLIKELY(watch)) last = watchedSpanEnd(first, last, ctrl);
    // Sprite evaluation shares no state with the pixels: the whole span's
    // steps are done first. Until eight sprites are found only even dots
    // from 130 on copy.
    if (first == 1) resetSpriteEvaluation(mask);
    if (rendering && last >= 129) evaluateSpan(first > 129 ? first : 129, last, ctrl);
    int32_t spriteLo = 0, spriteHi = -1;
    if (spritesCounting) countSprites(first, last, ctrl, rendering && (mask & 0x10), spriteLo, spriteHi);

    const int32_t lineIndex = scanline * 256 - 1;  // + dot: the picture index
    int fineX = fineXCounter;
    int32_t dot = first;
    if (!rendering) {
        // No fetch at tile starts and no scroll moves; the counter still runs
        // and fetches the tile after v on each wrap (the same one each time).
        // Every pixel is the backdrop.
        const uint8_t backdrop = vram[0x3F00];
        // Eight pixels at a time where the picture shows the backdrop already.
        const uint64_t eight = 0x0101010101010101ull * backdrop;
        for (; dot + 7 <= last; dot += 8) {
            uint64_t shown;
            std::memcpy(&shown, colorCache + lineIndex + dot, 8);
            if (shown == eight) continue;
            for (int k = 0; k < 8; ++k) outputPixel(lineIndex + dot + k, backdrop);
        }
        for (; dot <= last; ++dot) outputPixel(lineIndex + dot, backdrop);
        fineX += last - first + 1;
        if (fineX >= 8) fetchTile(nextTile(v), ctrl);
        fineX &= 7;
    } else {
        uint16_t pixels = tilePixels;
        int32_t fetched = -1;  // the address of the last fetch in this span
        // One dot as the hardware orders it.
        auto single = [&](int32_t d) {
            if (((d - 1) & 7) == 0) {
                // The tile may be the one fetched at the last tile's end (fine
                // X 0), from the same memory: then it is loaded already.
                if (!watch && v != fetched) fetchTile(v, ctrl);
                fineX = x;
                pixels = tilePixels;
            }
            if (d == 256) incrementVertical();
            outputPixel(lineIndex + d, pixelColour(mask, d, (pixels >> (2 * fineX)) & 3, spriteLine[d]));
            if (++fineX == 8) {
                fineX = 0;
                fetched = nextTile(v);
                const uint16_t pattern = fetchTile(static_cast<uint16_t>(fetched), ctrl);
                if (watch) mapper->patternFetched(context, pattern);
                pixels = tilePixels;
            }
            if ((d & 7) == 0 && d <= 248) v = nextTile(v);
        };
        for (; dot <= last && ((dot - 1) & 7) != 0; ++dot) single(dot);
        if (dot + 7 <= last && !watch && !boardTiles) {
            prepareBgQuads(mask);
            const uint8_t backdrop = vram[0x3F00];
            const bool bothShown = (mask & 0x18) == 0x18;
            const int shift = x;
            const NametableFold fold = kNametableFold[static_cast<uint32_t>(mirroring) < 5 ? mirroring : 2];
            const uint16_t patternBase = (ctrl & 0x10) ? 0x1000 : 0;
            // The tile fetched last, and its colours. Fetches here fill in
            // locals only; the fields get the last one's values at the end.
            uint16_t tile = tilePixels;
            uint64_t colours = tileColours(tile, tilePalette);
            int32_t lastFetch = -1;
            auto fetch = [&](uint16_t a) QUARNEL_LAMBDA_INLINE {
                lastFetch = fetched = a;
                const TileRow row = fetchRow(vram, a, fold, patternBase);
                tile = row.pixels;
                colours = tileColours(row.pixels, row.palette);
            };
            // Until v moves down at dot 256 the fetches stay on one row of
            // tiles: its name and attribute cells in each of the two
            // horizontally adjacent nametables, its pattern row.
            const uint8_t* names[2];
            const uint8_t* attributes[2];
            for (int h = 0; h < 2; ++h) {
                names[h] = &vram[((0x2000 | (v & 0x0BE0) | h << 10) & fold.keep) | fold.set];
                attributes[h] = &vram[((0x23C0 | (v & 0x0800) | h << 10 | ((v >> 4) & 0x38)) & fold.keep) | fold.set];
            }
            const int rowShift = (v >> 4) & 4;
            const uint8_t* patterns = &vram[patternBase + ((v >> 12) & 7)];
            auto fetchOnRow = [&](uint16_t a) QUARNEL_LAMBDA_INLINE {
                lastFetch = fetched = a;
                const int h = (a >> 10) & 1, column = a & 0x1F;
                const uint8_t* row = patterns + names[h][column] * 16;
                tile = static_cast<uint16_t>(kSpread[row[0]] | kSpread[row[8]] << 1);
                const uint32_t* quads = bgQuads[(attributes[h][column >> 2] >> (rowShift | (column & 2))) & 3];
                colours = quads[tile & 0xFF] | static_cast<uint64_t>(quads[tile >> 8]) << 32;
            };
            const int32_t clipped = (mask & 0x02) ? 0 : 1;  // the group the left-8 clip blanks
            uint16_t at = v;                                // v, in a local through the loop
            // Separate loops for a fine X of 0 (the counter wraps at a group's
            // last dot) and of 1-7 (inside the group).
            auto groups = [&](auto wrapsInside) QUARNEL_LAMBDA_INLINE {
                constexpr bool kInside = decltype(wrapsInside)::value;
                for (; dot + 7 <= last; dot += 8) {
                    if (at != fetched) fetchOnRow(at);
                    const uint16_t left = tile;
                    uint64_t group = colours;
                    uint16_t right = 0;
                    const uint16_t after = nextTile(at);
                    if (kInside) {
                        // The counter wraps inside the group: the next tile's
                        // first pixels fill its end. v moves on at the group's
                        // last dot, after this fetch.
                        fetchOnRow(after);
                        right = tile;
                        group = group >> (8 * shift) | colours << (8 * (8 - shift));
                    }
                    if (dot == clipped) group = backdrop * 0x0101010101010101ull;
                    uint64_t sprites;
                    std::memcpy(&sprites, &spriteLine[dot], 8);
                    if (sprites) {
                        const uint32_t window = left | static_cast<uint32_t>(right) << 16;
                        for (int m = 0; m < 8; ++m) {
                            const uint8_t sprite = spriteLine[dot + m];
                            if (!sprite) continue;
                            const int bgPixel = (window >> (2 * ((kInside ? shift : 0) + m))) & 3;
                            if ((sprite & 0x20) && bgPixel && bothShown) *statusCell |= 0x40;
                            if (bgPixel && (sprite & 0x10)) continue;
                            const uint8_t k = (dot == 1 && !(mask & 0x04)) ? backdrop : vram[0x3F10 + (sprite & 0x0F)];
                            group = (group & ~(0xFFull << (8 * m))) | static_cast<uint64_t>(k) << (8 * m);
                        }
                    }
                    writeGroup(lineIndex + dot, group);
                    if (dot == 249) {
                        // Dot 256: v moves down first, the wrap fetch follows it.
                        v = at;
                        incrementVertical();
                        at = v;
                        if (!kInside) fetch(nextTile(at));
                    } else {
                        if (!kInside) fetchOnRow(after);
                        at = after;
                    }
                }
            };
            if (shift) groups(std::true_type{});
            else groups(std::false_type{});
            v = at;
            if (lastFetch >= 0) fetchTile(static_cast<uint16_t>(lastFetch), ctrl);
            fineX = shift;
            pixels = tilePixels;
        }
        for (; dot <= last; ++dot) single(dot);
    }
    if (spriteHi >= spriteLo) std::memset(&spriteLine[spriteLo], 0, static_cast<size_t>(spriteHi - spriteLo + 1));
    cycle = last + 1;
    totalCycles += static_cast<uint64_t>(last + 1 - first);
    fineXCounter = static_cast<uint8_t>(fineX);
    if (hook && (hookDot < 0 || cycle == hookDot)) mapper->ppuCycleHook(context);
}

// The sprite counters over dots first..last, computed directly: a sprite
// whose counter reads 0 at a dot turns active there and shows column 7; each
// later dot it is active first steps its column down; at the dot its counter
// reads below -7 it turns inactive (and is dropped from `spritesCounting`:
// its counter would only keep falling, which changes nothing). With `draw`,
// the pixels of the active dots go into spriteLine, the lowest sprite
// winning where several are opaque; [lo, hi] covers what was written.
inline void PPU::countSprites(int32_t first, int32_t last, uint8_t ctrl, bool draw, int32_t& lo, int32_t& hi) {
    const int32_t n = last - first + 1;
    const bool tall = (ctrl & 0x20) != 0;
    const uint8_t* patterns = boardSpritePatterns ? boardSpriteChr : vram;
    for (uint8_t live = spritesCounting; live; live &= static_cast<uint8_t>(live - 1)) {
        const int i = lowestSetBit(static_cast<uint32_t>(live));
        const uint8_t bit = static_cast<uint8_t>(1 << i);
        const int32_t s = spriteX[i];
        const uint8_t c = spriteColumn[i];
        // The dots it is active at, from..to, with column `base - dot` there.
        int32_t from, to;
        uint8_t base;
        if (!(spriteActive & bit) && s >= 0) {
            if (n <= s) {
                spriteX[i] = s - n;
                continue;
            }
            from = first + s;
            base = static_cast<uint8_t>(c + from);
            const int32_t after = n - s - 1;  // active dots after the first
            if (after < 8) {
                to = last;
                spriteColumn[i] = static_cast<uint8_t>(c - after);
                spriteX[i] = -1 - after;
                spriteActive |= bit;
            } else {
                to = from + 7;
                spriteColumn[i] = static_cast<uint8_t>(c - 8);
                spriteX[i] = -9;
                spriteActive &= static_cast<uint8_t>(~bit);
                spritesCounting &= static_cast<uint8_t>(~bit);
            }
        } else {
            const bool active = (spriteActive & bit) != 0;
            const int32_t k = s + 8 > 0 ? s + 8 : 0;  // the dot (from first) that finds it below -7
            from = first;
            base = static_cast<uint8_t>(c - 1 + first);
            if (n <= k) {
                spriteX[i] = s - n;
                if (active) spriteColumn[i] = static_cast<uint8_t>(c - n);
                to = last;
            } else {
                spriteX[i] = s - k - 1;
                if (active) spriteColumn[i] = static_cast<uint8_t>(c - k - 1);
                spriteActive &= static_cast<uint8_t>(~bit);
                spritesCounting &= static_cast<uint8_t>(~bit);
                to = first + k - 1;
            }
            if (!active) continue;
        }
        if (!draw || to < from) continue;
        const uint8_t* sprite = &lineSprites[4 * i];
        const uint8_t tile = sprite[1], attributes = sprite[2];
        const uint8_t d = static_cast<uint8_t>(scanline - sprite[0]);
        const uint8_t row = (attributes & 0x80) ? static_cast<uint8_t>((tall ? 15 : 7) - d) : d;
        const int table = tall ? (tile & 1) : ((ctrl >> 3) & 1);
        const int firstTile = tall ? (tile & 0xFE) : tile;
        const uint16_t address =
            static_cast<uint16_t>(table * 0x1000 + ((firstTile + (row >> 3)) & 0xFF) * 16 + (row & 7));
        const uint8_t low = patterns[address & 0x1FFF], high = patterns[(address + 8) & 0x1FFF];
        const uint8_t flip = (attributes & 0x40) ? 7 : 0;
        const uint8_t tag = static_cast<uint8_t>((attributes & 3) << 2 | ((attributes & 0x20) ? 0x10 : 0) |
                                                 ((i == 0 && sprite0OnLine) ? 0x20 : 0));
        if (from < lo || hi < lo) lo = from;
        if (to > hi) hi = to;
        for (int32_t dot = from; dot <= to; ++dot) {
            const uint8_t column = static_cast<uint8_t>(base - dot);
            if (column > 7) continue;  // never for counters the line set up
            const int bitAt = column ^ flip;
            const int px = ((high >> bitAt) & 1) << 1 | ((low >> bitAt) & 1);
            // Lower sprites came first and win.
            if (px && !spriteLine[dot]) spriteLine[dot] = static_cast<uint8_t>(tag | px);
        }
    }
}

// Background colours by pattern byte and palette, rebuilt when the palette
// bytes or the background's visibility changed since the last build.
inline void PPU::prepareBgQuads(uint8_t mask) {
    uint8_t key[17];
    std::memcpy(key, &vram[0x3F00], 16);
    key[16] = mask & 0x08;
    if (bgQuadsValid && std::memcmp(key, bgQuadsKey, sizeof key) == 0) return;
    std::memcpy(bgQuadsKey, key, sizeof key);
    bgQuadsValid = true;
    for (int palette = 0; palette < 4; ++palette) {
        uint8_t colour[4];
        colour[0] = vram[0x3F00];
        for (int px = 1; px < 4; ++px) colour[px] = key[16] ? vram[0x3F00 + palette * 4 + px] : colour[0];
        for (int b = 0; b < 256; ++b)
            bgQuads[palette][b] = static_cast<uint32_t>(colour[b & 3]) |
                static_cast<uint32_t>(colour[(b >> 2) & 3]) << 8 | static_cast<uint32_t>(colour[(b >> 4) & 3]) << 16 |
                static_cast<uint32_t>(colour[b >> 6]) << 24;
    }
}

// A tile row's eight colours, leftmost in the lowest byte.
inline uint64_t PPU::tileColours(uint16_t pixels, uint8_t palette) const {
    return bgQuads[palette][pixels & 0xFF] | static_cast<uint64_t>(bgQuads[palette][pixels >> 8]) << 32;
}

// The palette byte shown at a dot, from the raw background pixel (under the
// tile's palette) and the sprite pixel there; sets the sprite-0 hit.
inline uint8_t PPU::pixelColour(uint8_t mask, int32_t dot, int bgPixel, uint8_t sprite) {
    if (sprite) {
        // Sprite 0 hit ignores the left-8 masks, the priority bit and the position.
        if ((sprite & 0x20) && bgPixel && (mask & 0x18) == 0x18) *statusCell |= 0x40;
        if ((mask & 0x10) && !(bgPixel && (sprite & 0x10))) {
            // An opaque sprite pixel's address is never a multiple of 4: no fold.
            return (dot <= 8 && !(mask & 0x04)) ? vram[0x3F00] : vram[0x3F10 + (sprite & 0x0F)];
        }
    }
    if (bgPixel && (mask & 0x08) && !(dot <= 8 && !(mask & 0x02))) return vram[0x3F00 + tilePalette * 4 + bgPixel];
    return vram[0x3F00];
}

// Eight pixels from `index` on, lowest byte leftmost: the picture is
// written only where the colour cache differs.
inline void PPU::writeGroup(int index, uint64_t colours) {
    uint64_t cached;
    std::memcpy(&cached, &colorCache[index], 8);
    if (cached == colours) return;
    for (int m = 0; m < 8; ++m) outputPixel(index + m, static_cast<uint8_t>(colours >> (8 * m)));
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

// Fetches the tile at `a`; returns the address of its upper plane byte.
inline uint16_t PPU::fetchTile(uint16_t a, uint8_t ctrl) {
    ntAddr = static_cast<uint16_t>(0x2000 | (a & 0x0FFF));
    atAddr = attributeAddress(a);
    // Which 2-bit field of the attribute byte: coarse Y bit 1, coarse X bit 1.
    attributeShift = static_cast<uint8_t>((((ntAddr >> 6) & 1) * 2 + ((ntAddr >> 1) & 1)) * 2);
    // Values other than 0-4 fold as four-screen does.
    const NametableFold fold = kNametableFold[static_cast<uint32_t>(mirroring) < 5 ? mirroring : 2];
    const uint8_t tile = vram[(ntAddr & fold.keep) | fold.set];
    // Fine Y from the address, which always carries v's.
    const uint16_t p = static_cast<uint16_t>(((ctrl & 0x10) ? 0x1000 : 0) + tile * 16 + ((a >> 12) & 7));
    if (QUARNEL_UNLIKELY(boardTiles)) {
        boardTile(tile, a);
        return static_cast<uint16_t>(p + 8);
    }
    patternLow = vram[p];  // pattern addresses fold onto themselves
    patternHigh = vram[p + 8];
    // The row's eight pixels, two bits each, leftmost lowest: one shift per dot.
    tilePixels = static_cast<uint16_t>(kSpread[patternLow] | kSpread[patternHigh] << 1);
    tilePalette = static_cast<uint8_t>((vram[(atAddr & fold.keep) | fold.set] >> attributeShift) & 3);
    return static_cast<uint16_t>(p + 8);
}

// A background tile's pattern row and palette as the board supplies them
// (PPU::boardTiles); kept out of line, off every other board's path.
QUARNEL_NOINLINE QUARNEL_COLD void PPU::boardTile(uint8_t tile, uint16_t a) {
    const uint32_t row = mapper->backgroundTile(ntAddr, tile, (a >> 12) & 7);
    patternLow = row & 0xFF;
    patternHigh = (row >> 8) & 0xFF;
    tilePixels = static_cast<uint16_t>(kSpread[patternLow] | kSpread[patternHigh] << 1);
    tilePalette = static_cast<uint8_t>((row >> 16) & 3);
}

// For a board that watches tile fetches, the last dot of a span that starts
// at `first`: it holds one fetch at most, at a tile's start (done here,
// before the sprites' pattern bytes are read) or at the counter's wrap (the
// span's last dot), so pattern memory holds still under every pixel of it.
// Out of line, off every other board's path.
QUARNEL_NOINLINE QUARNEL_COLD int32_t PPU::watchedSpanEnd(int32_t first, int32_t last, uint8_t ctrl) {
    const int32_t groupEnd = ((first - 1) | 7) + 1;
    const bool tileStart = ((first - 1) & 7) == 0;
    const int32_t wrap = first + 7 - (tileStart ? x : fineXCounter);
    if (groupEnd < last) last = groupEnd;
    if (wrap < last) last = wrap;
    // Each tile is fetched once: at a tile's start the tile at v is the one
    // the last wrap fetched, unless the line just began or v moved.
    if (tileStart && (first == 1 || ntAddr != (0x2000 | (v & 0x0FFF))))
        mapper->patternFetched(context, fetchTile(v, ctrl));
    return last;
}

// For a board that watches tile fetches, at dot 257: the pattern fetches of
// the sprites just loaded for the next drawn line, in slot order, as the
// PPU makes them over dots 257-320. The empty slots' fetches (of tile $FF)
// are not passed on.
void PPU::spriteFetches(uint8_t ctrl) {
    const bool tall = (ctrl & 0x20) != 0;
    const int line = scanline == 239 ? 0 : scanline + 1;
    for (int i = 0; i < lineSpriteCount; ++i) {
        const uint8_t* sprite = &lineSprites[4 * i];
        const uint8_t d = static_cast<uint8_t>(line - sprite[0]);
        const uint8_t row = (sprite[2] & 0x80) ? static_cast<uint8_t>((tall ? 15 : 7) - d) : d;
        const int table = tall ? (sprite[1] & 1) : ((ctrl >> 3) & 1);
        const int firstTile = tall ? (sprite[1] & 0xFE) : sprite[1];
        const uint16_t address =
            static_cast<uint16_t>(table * 0x1000 + ((firstTile + (row >> 3)) & 0xFF) * 16 + (row & 7));
        mapper->patternFetched(context, static_cast<uint16_t>((address + 8) & 0x1FFF));
    }
}

inline void PPU::incrementVertical() { v = nextRow(v); }

inline void PPU::resetSpriteEvaluation(uint8_t mask) {
    // With sprites hidden nothing is reset: the previous line's results stay.
    if (!(mask & 0x10)) return;
    std::memset(secondaryOam, 0xFF, sizeof secondaryOam);
    evalIndex = evalByte = evalDone = spritesFound = sprite0Found = 0;
}

// Bit i set when sprite i's Y puts it on line `next` (Y + 1 within `height`
// above it, under 240; Y $FF never).
inline uint64_t PPU::spritesOnLine(int next, int height) const {
    const int lo = next - height > 0 ? next - height : 0, hi = next - 1 < 238 ? next - 1 : 238;
    if (hi < lo) return 0;
    uint64_t on = 0;
#if defined(QUARNEL_SSE2)
    // Sixteen bytes (four sprites) at a time: Y - lo <= hi - lo, unsigned.
    const __m128i base = _mm_set1_epi8(static_cast<char>(lo)), range = _mm_set1_epi8(static_cast<char>(hi - lo));
    for (int q = 0; q < 16; ++q) {
        const __m128i y = _mm_sub_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(&oam[16 * q])), base);
        const unsigned m = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_min_epu8(y, range), y))) & 0x1111;
        on |= static_cast<uint64_t>((m | m >> 3 | m >> 6 | m >> 9) & 0xF) << (4 * q);
    }
#else
    for (int i = 0; i < 64; ++i)
        if (oam[4 * i] >= lo && oam[4 * i] <= hi) on |= uint64_t{1} << i;
#endif
    return on;
}

// The sprite evaluation steps of dots from..last (from 129 on): copies at even dots from 130 while fewer than
// eight are found (once all 64 are seen they only move the index), then the
// overflow search at every dot.
inline void PPU::evaluateSpan(int32_t from, int32_t last, uint8_t ctrl) {
    const int height = (ctrl & 0x20) ? 16 : 8;
    int32_t d = from;
    if (spritesFound < 8) {
        if (d < 130) d = 130;
        d += d & 1;
        if (d > last) return;
        int32_t steps = (last - d) / 2 + 1;
        if (evalDone) {
            evalIndex = static_cast<uint8_t>(evalIndex + 4 * steps);
            return;
        }
        const int next = scanline == 239 ? 0 : scanline + 1;  // line 0 after 239
        // In locals: the stores into secondary OAM could alias the fields.
        const uint8_t start = evalIndex;
        uint8_t index = start;
        int found = spritesFound;
        // The steps up to the one that reads the last sprite (and sets
        // evalDone); an index off the 4-byte grid never gets there.
        const int32_t toEnd = (start & 3) ? steps + 1 : (256 - start) >> 2;
        const int32_t count = steps < toEnd ? steps : toEnd;
        int32_t k = 0, atFind = 0;  // steps taken, and taken up to the last find
        bool full = false;
        if (!(start & 3)) {
            // On the 4-byte grid (always, but for a loaded state): the finds
            // come from a mask of the sprites on the next line.
            const int e0 = start >> 2;
            uint64_t finds = spritesOnLine(next, height) >> e0;
            if (count < 64) finds &= (uint64_t{1} << count) - 1;
            k = count;
            for (; finds; finds &= finds - 1) {
                const int j = lowestSetBit(finds);
                const uint8_t here = static_cast<uint8_t>(4 * (e0 + j));
                uint8_t* slot = &secondaryOam[4 * found];
                slot[0] = static_cast<uint8_t>(oam[here] + 1);
                std::memcpy(slot + 1, &oam[here + 1], 3);
                nextSpriteX[found] = oam[here + 3];
                if (here == 0) sprite0Found = 1;
                atFind = j + 1;
                if (++found == 8) {
                    full = true;
                    k = j + 1;
                    break;
                }
            }
            index = static_cast<uint8_t>(start + 4 * k);
        }
        while (!full && k < count) {
            // A sprite is on the next line when Y + 1 is within its height
            // above it and under 240 (Y $FF never is).
            const uint8_t y = oam[index];
            const uint8_t here = index;
            ++k;
            index = static_cast<uint8_t>(index + 4);
            if (static_cast<unsigned>(next - 1 - y) < static_cast<unsigned>(height) && y < 239) {
                uint8_t* slot = &secondaryOam[4 * found];
                slot[0] = static_cast<uint8_t>(y + 1);
                std::memcpy(slot + 1, &oam[here + 1], 3);
                nextSpriteX[found] = oam[here + 3];
                if (here == 0) sprite0Found = 1;
                atFind = k;
                if (++found == 8) {
                    full = true;
                    break;
                }
            }
        }
        // Every sprite seen (Y other than $FF) writes Y + 1 into the free
        // slot: the last one after the last find is what stays there.
        if (!full) {
            uint8_t at = index;
            for (int32_t back = k - atFind; back > 0; --back) {
                at = static_cast<uint8_t>(at - 4);
                if (oam[at] != 0xFF) {
                    secondaryOam[4 * found] = static_cast<uint8_t>(oam[at] + 1);
                    break;
                }
            }
        }
        spritesFound = static_cast<uint8_t>(found);
        if (k == toEnd) {
            evalDone = 1;
            if (!full) index = static_cast<uint8_t>(index + 4 * (steps - k));  // the rest only move the index
        }
        evalIndex = index;
        if (!full) return;
        d += 2 * (k - 1) + 1;  // the overflow search starts at the dot after the eighth find
    }
    // Overflow search: the byte offset drifts with each miss, as on the chip.
    uint8_t index = evalIndex, byte = evalByte;
    bool overflow = false;
    for (; d <= last; ++d) {
        const int dy = scanline - oam[static_cast<uint8_t>(index + byte)];
        if (dy >= 0 && dy < height) overflow = true;
        else byte = (byte + 1) & 3;
        index = static_cast<uint8_t>(index + 4);
    }
    evalIndex = index;
    evalByte = byte;
    if (overflow) *statusCell |= 0x20;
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

inline void PPU::outputPixel(int index, uint8_t paletteByte) {
    // Only a changed palette byte rewrites the picture.
    if (colorCache[index] == paletteByte) return;
    colorCache[index] = paletteByte;
    // Bytes of 64 and more (PPUDATA stores all eight bits) use their low six.
    std::memcpy(&frameBuffer[3 * index], paletteRGB[paletteByte & 0x3F], 3);
}

}  // namespace NES
