// The hardware model's PPU registers: $2000-$2007 as the CPU sees them on
// the 2C02, with its I/O bus latch, the vblank flag's read race, the
// first-frame write lock and the accesses made while rendering; the NMI
// output; power-on and reset.
#include <cstring>

#include "cpu/cpu.h"
#include "ppu/loopy.h"
#include "ppu/palette.h"
#include "ppu/ppu.h"

namespace NES {

namespace {

// A bit of the I/O bus latch fades to 0 about 600 ms after it was last
// driven: some 36 frames of dots.
constexpr uint64_t kOpenBusDecayDots = 36ull * 262 * 341;

// The fewest dots between two A12 rises an MMC3 counts: its filter's low
// time and a dot high.
constexpr uint64_t kA12RiseSpacing = kA12LowDots + 1;

}  // namespace

// The latch after a read that drives the bits in `driven` with `value`; the
// bits not driven read as the latch holds them (faded ones as 0).
uint8_t PPU::hwOpenBus(uint8_t driven, uint8_t value) {
    for (int bit = 0; bit < 8; ++bit) {
        if (driven & (1 << bit)) hw.openBusDriven[bit] = hw.dotClock;
        else if (hw.dotClock - hw.openBusDriven[bit] >= kOpenBusDecayDots)
            hw.openBus &= static_cast<uint8_t>(~(1 << bit));
    }
    hw.openBus = static_cast<uint8_t>((hw.openBus & ~driven) | (value & driven));
    return hw.openBus;
}

namespace {

// Rendering is on and the PPU is on a line it fetches for.
inline bool renderingNow(const PPU& p) {
    return (p.hw.mask & 0x18) && (p.scanline < 240 || p.scanline == p.preRenderLine);
}

}  // namespace

uint8_t PPU::hardwareRead(uint16_t reg) {
    switch (reg & 7) {
        case 2: {
            const uint8_t value = static_cast<uint8_t>((nmiPending ? 0x80 : 0) | hw.status);
            // Read just before the dot that sets the flag: it reads clear,
            // and stays clear (with no NMI) for this frame.
            if (scanline == vblankLine && cycle == 1) hw.vblankSuppressed = 1;
            nmiPending = 0;
            w = 0;
            return hwOpenBus(0xE0, value);
        }
        case 4: return hwOpenBus(0xFF, renderingNow(*this) ? hw.oamBus : oam[oamAddr]);
        case 7: {
            const uint16_t a = v & 0x3FFF;
            // The buffer takes its byte from VRAM after the read, later than
            // a read in the next CPU cycle comes (an indexed read's dummy
            // read, a DMA's repeated ones): that read finds the buffer as the
            // one before it did, and only its own fetch lands.
            if (cpu->cycles == hw.dataReadCycle + 1) readBuffer = hw.dataBuffer;
            hw.dataBuffer = readBuffer;
            hw.dataReadCycle = cpu->cycles;
            uint8_t result;
            if (a >= 0x3F00) {
                // Palette bytes are six bits wide: the top two come from the
                // latch. The buffer takes the nametable byte underneath.
                result = hwOpenBus(0x3F, vram[mirrorVramAddress(a)]);
                readBuffer = vram[mirrorVramAddress(a & 0x2FFF)];
            } else {
                result = hwOpenBus(0xFF, readBuffer);
                readBuffer = vram[mirrorVramAddress(a)];
            }
            hwAfterData();
            return result;
        }
        default: return hwOpenBus(0, 0);
    }
}

// v after a $2007 access: on by 1 or 32, but while rendering the access
// moves coarse X and Y on at once, as the fetch logic's increments do.
void PPU::hwAfterData() {
    if (renderingNow(*this)) {
        hwIncrementX();
        hwIncrementY();
        return;
    }
    v = static_cast<uint16_t>(v + ((hw.ctrl & 0x04) ? 32 : 1));
    hwBus(v & 0x3FFF);
}

void PPU::hardwareWrite(uint16_t reg, uint8_t value) {
    hwOpenBus(0xFF, value);
    switch (reg & 7) {
        case 0:
            if (hw.writesLocked) break;
            hw.ctrl = value;
            cpu->memory[0x2000] = value;  // boards and the NMI sample read PPUCTRL here
            writeCtrl(value);
            break;
        case 1:
            if (hw.writesLocked) break;
            hw.maskBefore = hw.mask;
            hw.maskWritten = hw.dotClock;
            hw.mask = value;
            cpu->memory[0x2001] = value;
            renderingEnabled = (value & 0x18) != 0;
            break;
        case 3: oamAddr = value; break;
        case 4:
            if (renderingNow(*this)) {
                // The write is lost; OAMADDR's sprite index moves on.
                oamAddr = static_cast<uint8_t>(oamAddr + 4);
                break;
            }
            // Attribute bytes have no bits 2-4.
            oam[oamAddr] = (oamAddr & 3) == 2 ? static_cast<uint8_t>(value & 0xE3) : value;
            ++oamAddr;
            break;
        case 5:
            if (hw.writesLocked) break;
            latchScroll(t, x, w, value);
            break;
        case 6:
            if (hw.writesLocked) break;
            // The address lines follow v when it is loaded, unless the
            // fetches drive them.
            if (latchAddress(t, v, w, value) && !renderingNow(*this)) hwBus(v & 0x3FFF);
            break;
        case 7: {
            const uint16_t a = v & 0x3FFF;
            if (a >= 0x3F00) vram[mirrorVramAddress(a)] = value & 0x3F;
            else if (a >= 0x2000 || chrWritable) vram[mirrorVramAddress(a)] = value;
            hwAfterData();
            break;
        }
        default: break;
    }
}

bool PPU::nmiLine() const { return nmiPending != 0 && (hw.ctrl & 0x80) != 0; }

uint64_t PPU::nextInterruptDot() const {
    uint64_t next = hardwareVisibleDot();
    // The odd frame's short pre-render line ends the frame a dot early.
    if (hw.oddFrame && oddFrameSkip && next > totalCycles) --next;
    // A board counting A12 rises: the fetches make none from line 240 until
    // the pre-render line, and two counted rises are at least the filter's
    // low time and a dot apart (register accesses, the other source of
    // rises, bring the PPU up anyway).
    if (boardWatchesA12 && (hw.mask & 0x18)) {
        const uint32_t rises = mapper->a12RisesUntilIrq();
        if (rises != 0) {
            const uint64_t fetching = scanline >= 240 && scanline < preRenderLine
                ? totalCycles + static_cast<uint64_t>((preRenderLine - scanline) * 341 - cycle)
                : totalCycles;
            const uint64_t at = fetching + uint64_t{rises - 1} * kA12RiseSpacing;
            if (at < next) next = at;
        }
    }
    return next;
}

// Palette RAM at power-on, $3F00-$3F1F: what it held on the console whose
// values blargg's power_up_palette checks (and the NESdev wiki once listed).
// Its cells are static RAM, so another console's could differ.
constexpr uint8_t kPowerOnPalette[32] = {
    0x09, 0x01, 0x00, 0x01, 0x00, 0x02, 0x02, 0x0D, 0x08, 0x10, 0x08, 0x24, 0x00, 0x00, 0x04, 0x2C,
    0x09, 0x01, 0x34, 0x03, 0x00, 0x04, 0x00, 0x14, 0x08, 0x3A, 0x00, 0x02, 0x00, 0x20, 0x2C, 0x08,
};

void PPU::hardwarePowerOn() {
    hw = HardwarePpu();
    for (int i = 0; i < 32; ++i) vram[mirrorVramAddress(static_cast<uint16_t>(0x3F00 + i))] = kPowerOnPalette[i];
    scanline = 0;
    cycle = 0;
    renderDone = 0;
    vblank = nmiPending = 0;
    v = t = 0;
    x = w = 0;
    oamAddr = 0;
    readBuffer = 0;
    renderingEnabled = 0;
    std::memset(secondaryOam, 0xFF, sizeof secondaryOam);
    std::memset(emphasisCache, 0, sizeof emphasisCache);
    cpu->memory[0x2000] = cpu->memory[0x2001] = 0;
}

void PPU::hardwareRegion(int region) {
    // PAL (1) and the Dendy (2) draw 312 lines, 70 more than NTSC's in all
    // (post-render lines 240-290 on the Dendy, so its vblank flag still
    // comes 20 lines before the pre-render line), and never drop a dot.
    preRenderLine = region == 0 ? 261 : 311;
    vblankLine = region == 2 ? 291 : 241;
    oddFrameSkip = region == 0;
    emphasisRgb = hardwareEmphasis(region != 0);
}

void PPU::hardwareReset() {
    hw.ctrl = hw.mask = 0;
    cpu->memory[0x2000] = cpu->memory[0x2001] = 0;
    renderingEnabled = 0;
    w = 0;
    t = 0;
    x = 0;
    readBuffer = 0;
    hw.writesLocked = 1;
}

}  // namespace NES
