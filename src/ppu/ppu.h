// The picture unit of the product path: PPU memory, sprite memory, scroll
// registers, timing counters and the frame image. It runs in spans of dots
// (ppu/render.cpp), behind the CPU where nothing could see the difference.
#pragma once
#include <cstdint>

#include "ppu/board_port.h"

namespace NES {

class CPU;
struct ROM;
class StateFields;

// A12 has to stay low for about three CPU cycles before an MMC3 counts its
// rise: the 4-dot lows between two sprites' pattern fetches do not count,
// the long ones between the background's and the sprites' fetches do.
constexpr uint64_t kA12LowDots = 10;
// The dots between a PPUMASK write and the odd frame's dot skip seeing the
// rendering it turns on or off (ppu_vbl_nmi's 10-even_odd_timing).
constexpr uint64_t kMaskSkipDelay = 1;

// The hardware model's own PPU state (ppu/hardware*.cpp): the 2C02's
// registers, latches and shift registers as the chip keeps them. The
// standard model never touches it.
struct HardwarePpu {
    uint8_t ctrl = 0, mask = 0;
    // PPUMASK before its last write, and the dot (dotClock) of that write:
    // the odd frame's dot skip sees a write only kMaskSkipDelay dots on.
    uint8_t maskBefore = 0;
    uint64_t maskWritten = 0;
    // The CPU cycle of the last $2007 read, and the buffer as that read
    // found it.
    int64_t dataReadCycle = -2;
    uint8_t dataBuffer = 0;
    // PPUSTATUS bits 6 (sprite 0 hit) and 5 (sprite overflow); the vblank
    // flag is PPU::nmiPending.
    uint8_t status = 0;
    // Writes to $2000, $2001, $2005 and $2006 are ignored from power-on or
    // reset until the pre-render line.
    uint8_t writesLocked = 1;
    uint8_t oddFrame = 0;
    // A $2002 read just before the vblank flag's dot: the flag stays clear
    // this frame.
    uint8_t vblankSuppressed = 0;
    // The I/O bus latch, and when (dotClock) each of its bits was last driven.
    uint8_t openBus = 0;
    uint64_t openBusDriven[8] = {};
    // Dots run since power-on; never restarts (totalCycles does at reset).
    uint64_t dotClock = 0;
    // Background: the fetch latches and the shift registers (pattern planes
    // and the palette bits, each 16 wide, the pixel at bit 15).
    uint8_t nameLatch = 0, paletteLatch = 0, lowLatch = 0, highLatch = 0;
    uint16_t lowShift = 0, highShift = 0, paletteLowShift = 0, paletteHighShift = 0;
    // Sprite evaluation: OAM index n and byte m, the next free secondary
    // OAM byte, sprites found, the step (0 Y test, 1 copying, 2 overflow
    // search, 3 reading past an overflow find, 4 done), bytes left to read
    // in step 3, the byte read on the odd dot, and sprite 0 among the found.
    uint8_t evalN = 0, evalM = 0, evalSlot = 0, evalFound = 0, evalStep = 4, evalLeft = 0, oamLatch = 0;
    uint8_t sprite0Next = 0;
    // What a $2004 read sees while rendering: the secondary OAM bus.
    uint8_t oamBus = 0xFF;
    // The next (or current) line's sprite pixels by x, as the sprite fetches
    // of dots 257-320 leave them: 0 none, else pixel | palette << 2 |
    // behind << 4 | sprite 0 << 5.
    uint8_t spriteLine[256] = {};
    // PPU address line A12 for a board that counts its rises: its level and
    // the dotClock at which it last fell.
    uint8_t a12 = 0;
    uint64_t a12Fell = 0;
};

struct PPU {
    CPU* cpu;
    ROM* rom = nullptr;
    uint64_t totalCycles;
    uint64_t frameCount;
    uint8_t vram[16384];
    uint8_t oam[256];
    uint8_t secondaryOam[32];
    int32_t scanline;
    int32_t cycle;
    // 0 horizontal, 1 vertical, 2 four-screen, 3 one screen (the lower
    // nametable, $2000), 4 one screen (the upper one, kept at $2400).
    int32_t mirroring = 0;
    PpuBoardPort* mapper = nullptr;
    // The board's capabilities, resolved at load (loadCartridgeIntoPpu): it
    // watches the bus at boardWatchDot (every dot when -1), counts dots, and
    // raises IRQ from either.
    bool boardWatchesBus = false;
    int32_t boardWatchDot = -1;
    bool boardIrqAtWatch = false;
    bool boardCountsDots = false;
    bool boardIrqFromDots = false;
    // The board switches pattern memory on the tiles it sees fetched.
    bool boardWatchesFetches = false;
    // A board with a pattern set of its own for sprites (kSpritePatterns)
    // has the sprites' pattern rows read from the 8 KiB at boardSpriteChr,
    // which it keeps pointing at the set in use (vram when the sprites share
    // the background's).
    bool boardSpritePatterns = false;
    const uint8_t* boardSpriteChr = nullptr;
    // Set by a board while it supplies each background tile's pattern row
    // and palette itself (PpuBoardPort::backgroundTile); the tiles are then
    // fetched one at a time.
    bool boardTiles = false;
    // The console runs the hardware model: set once at construction.
    bool hardware = false;
    // Hardware model: the board counts PPU A12 rises (PpuBoardPort::a12Rose),
    // and pattern memory is CHR RAM that $2007 may write.
    bool boardWatchesA12 = false;
    bool chrWritable = true;
    // Hardware model: the TV system's frame, set once at construction
    // (hardwareRegion), never saved (a snapshot names its region). The
    // pre-render line (261 on NTSC, 311 on PAL and the Dendy; the frame has
    // one line more), the line whose dot 1 sets the vblank flag (241; 291 on
    // the Dendy, whose extra lines come before it), whether an odd frame's
    // pre-render line is a dot short (NTSC only), and the RGB palette under
    // each PPUMASK emphasis setting (the 2C07 and the Dendy's PPU swap the
    // red and green bits).
    int32_t preRenderLine = 261;
    int32_t vblankLine = 241;
    bool oddFrameSkip = true;
    const uint8_t (*emphasisRgb)[64][3] = nullptr;
    HardwarePpu hw;
    // The picture's colour emphasis (PPUMASK bits 5-7) per pixel, in the
    // hardware model: the RGB picture is colorCache's colour under it.
    uint8_t emphasisCache[240 * 256] = {};
    uint8_t debug;
    uint8_t vblank;
    int32_t chrBank;
    uint8_t suppressVblank;
    uint8_t nmiPending;
    uint8_t suppressNmi;
    uint8_t renderingEnabled;
    uint16_t v, t;
    uint8_t x, w;
    uint8_t oamAddr = 0;
    uint16_t ntAddr = 0, atAddr = 0;
    uint16_t patternHigh = 0, patternLow = 0;
    uint8_t readBuffer;
    uint8_t* ctrlCell;
    uint8_t* maskCell;
    uint8_t* statusCell;
    MapperContext context = {nullptr, nullptr, nullptr};
    uint8_t fineXCounter = 0;
    uint8_t renderDone;
    uint8_t evalIndex = 0, evalByte = 0, evalDone = 0, spritesFound = 0;
    uint8_t lineSprites[32];
    int8_t lineSpriteCount;
    int32_t spriteX[8];
    int32_t nextSpriteX[8];
    uint8_t spriteActive;
    uint8_t spriteColumn[8];
    uint8_t sprite0Found, sprite0OnLine;
    // Line sprites whose counters still matter (see countSprites).
    uint8_t spritesCounting = 0;
    uint8_t attributeShift = 0;
    uint16_t tilePixels = 0;  // patternLow/High as eight 2-bit pixels, leftmost lowest
    // The background palette (0-3) of the tile under the pixel: the
    // attribute field of atAddr, read at each tile fetch and at the start of
    // each run (PPU memory changes only between runs).
    uint8_t tilePalette = 0;
    // Transient, rebuilt as needed and never saved: the sprite pixels of the
    // dots a span draws (by dot; 0 none, else pixel | palette << 2 | behind
    // << 4 | sprite-0 hit << 5), all zero between spans; and the colours of
    // four background pixels (one byte of tilePixels) per palette, for the
    // palette bytes and PPUMASK bit 3 in `bgQuadsKey`.
    uint8_t spriteLine[264] = {};
    uint32_t bgQuads[4][256];
    uint8_t bgQuadsKey[17] = {};
    bool bgQuadsValid = false;
    // The hardware model's background colours two pixels at a time: the
    // colours of two 4-bit palette-and-pixel indexes (the first in the high
    // nibble), first in the low byte, for the 16 colours in the key.
    uint16_t hwColourPairs[256];
    uint8_t hwColourPairsKey[16] = {};
    bool hwColourPairsValid = false;
    uint8_t frameBuffer[240 * 256 * 3];
    uint8_t colorCache[240 * 256];

    explicit PPU(CPU* cpu);

    // Folds a 14-bit PPU address onto its vram cell.
    // Where mirrorVramAddress puts a nametable address ($2000-$2FFF) under
    // the mirroring of the moment, as a mask and the bits set after it: a
    // drawn run's fetches fold their addresses without the switch.
    struct NametableMask {
        uint16_t keep, set;
    };
    NametableMask nametableMask() const {
        switch (mirroring) {
            case 0: return {static_cast<uint16_t>(~0x0400), 0};
            case 1: return {static_cast<uint16_t>(~0x0800), 0};
            case 3: return {0x03FF, 0x2000};
            case 4: return {0x03FF, 0x2400};
            default: return {0xFFFF, 0};
        }
    }
    uint16_t mirrorVramAddress(uint16_t a) const {
        if (a < 0x2000) return a;
        if (a < 0x3F00) {
            a = static_cast<uint16_t>(0x2000 | (a & 0x0FFF));  // $3000-$3EFF repeat $2000-$2EFF
            switch (mirroring) {
                case 0: return a & static_cast<uint16_t>(~0x0400);            // horizontal: $2400 = $2000
                case 1: return a & static_cast<uint16_t>(~0x0800);            // vertical: $2800 = $2000
                case 3: return static_cast<uint16_t>(0x2000 | (a & 0x03FF));  // one screen, lower
                case 4: return static_cast<uint16_t>(0x2400 | (a & 0x03FF));  // one screen, upper
                default: return a;                                            // four-screen
            }
        }
        a = static_cast<uint16_t>(0x3F00 | (a & 0x1F));
        // The sprite palettes' entry 0 is the background's.
        return (a & 0x13) == 0x10 ? static_cast<uint16_t>(a & ~0x10) : a;
    }
    // One dot.
    void step();
    // Dots until totalCycles reaches `until`, or until a frame completes
    // (then true, right after the frame's last dot).
    bool run(uint64_t until);
    // Runs up to `until` inside a frame (never across its end).
    void runTo(uint64_t until) {
        while (totalCycles < until) runModel(until);
    }
    // run() or runHardware(), as the console's model is.
    bool runModel(uint64_t until) { return hardware ? runHardware(until) : run(until); }
    // The first totalCycles from which running on could change what the CPU
    // sees without touching a PPU address: the NMI flag raised at line 241
    // and cleared at line 261, a board's IRQ from its bus watch or its dot
    // count, the end of the frame. Up to there the PPU may lag behind the CPU.
    uint64_t nextVisibleDot() const;

    // Its record (ppu/ppu_state.cpp): every field of the state once, for
    // snapshots, the differential compare and the tests.
    void fields(StateFields& io);
    void hardwareFields(StateFields& io, bool repaint);

    // The hardware model (ppu/hardware*.cpp). Dots until totalCycles reaches
    // `until`, or until a frame completes (then true, right after the
    // frame's last dot; frameCount has counted on).
    bool runHardware(uint64_t until);
    // A CPU read or write of register `reg` (0-7, the address folded) at the
    // dot the PPU has been run to; a read returns the whole byte the CPU
    // sees, open-bus bits included.
    uint8_t hardwareRead(uint16_t reg);
    void hardwareWrite(uint16_t reg, uint8_t value);
    // The PPU's /NMI output as it stands at totalCycles (low active on the
    // chip; true here when asserted).
    bool nmiLine() const;
    // The first dot, from totalCycles on, at which the NMI output or a
    // board's IRQ clocked by the PPU could change without a register
    // access, or the frame end: up to there the PPU may lag.
    uint64_t nextInterruptDot() const;
    // The power-on state of the hardware model, and what the reset button
    // does to the PPU.
    void hardwarePowerOn();
    void hardwareReset();
    // The frame's shape and the emphasis order of a region (0 NTSC, 1 PAL,
    // 2 Dendy).
    void hardwareRegion(int region);
    // nextVisibleDot for the hardware model's frame (its region's lines).
    uint64_t hardwareVisibleDot() const;

    // Register effects, carried out by the CPU bus.
    void writeCtrl(uint8_t value);
    void writeOamData(uint8_t& value);
    void writeScroll(uint8_t value);
    void writeAddr(uint8_t value);
    void writeData(uint8_t value);
    uint8_t readStatus();
    uint8_t readData();

private:
    // The hardware model's pieces (ppu/hardware_render.cpp, hardware.cpp).
    void hwVisibleDot();
    void hwEvaluate(int dot);
    void hwDrawRun(int last);
    void hwSpriteDots(int first, int last);
    void hwEvaluatePairs(int pairs);
    void hwEvaluateAct(uint8_t latch, unsigned height, uint8_t& n, uint8_t& m, uint8_t& slot, uint8_t& found,
                       uint8_t& step);
    void hwBackgroundDot(int dot);
    void hwBackgroundTile(int dot, NametableMask tables);
    uint8_t hwColour(int pixel, int bg, int palette, uint8_t mask);
    void hwPut(int index, uint8_t colour, uint8_t mask);
    void hwBackdropRun(int first, int last);
    void hwTailRun(int last);
    void hwShift(bool load);
    void hwFetch(int phase, int c);
    void hwPaint(int slot, uint16_t address);
    void hwSpriteFetch(int slot, int part);
    void hwOutput(int dot);
    void hwBus(uint16_t address);
    void hwBusAt(uint16_t address, uint64_t clock);
    uint64_t hwClockOf(int d) const;
    uint8_t hwOpenBus(uint8_t driven, uint8_t value);
    uint16_t hwSpriteAddress(int slot) const;
    uint16_t hwSpriteBusAddress(int slot, int part) const;
    // PPUMASK as the odd frame's dot skip sees it.
    uint8_t hwSkipMask() const { return hw.dotClock - hw.maskWritten < kMaskSkipDelay ? hw.maskBefore : hw.mask; }
    void hwIncrementX();
    void hwIncrementY();
    void hwAfterData();
    bool runDots(uint64_t until);
    void drawDots(uint64_t until, uint8_t ctrl, uint8_t mask, bool hook, int32_t hookDot);
    int32_t idleUntil() const;
    bool endDots(int32_t count);
    void blankLine();
    uint16_t fetchTile(uint16_t address, uint8_t ctrl);
    void spriteFetches(uint8_t ctrl);
    void boardTile(uint8_t tile, uint16_t address);
    int32_t watchedSpanEnd(int32_t first, int32_t last, uint8_t ctrl);
    void resetSpriteEvaluation(uint8_t mask);
    uint64_t spritesOnLine(int next, int height) const;
    void evaluateSpan(int32_t from, int32_t last, uint8_t ctrl);
    void countSprites(int32_t first, int32_t last, uint8_t ctrl, bool draw, int32_t& lo, int32_t& hi);
    void prepareBgQuads(uint8_t mask);
    uint64_t tileColours(uint16_t pixels, uint8_t palette) const;
    uint8_t pixelColour(uint8_t mask, int32_t dot, int bgPixel, uint8_t sprite);
    void writeGroup(int index, uint64_t colours);
    void incrementVertical();
    void loadLineSprites();
    void outputPixel(int index, uint8_t paletteByte);
    uint16_t vramIncrement() const;
};

}  // namespace NES
