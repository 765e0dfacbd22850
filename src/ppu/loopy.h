// The PPU's VRAM address v (and its reload t) as the fetch logic moves it:
// fine Y in bits 12-14, the nametable in 10-11, coarse Y in 5-9, coarse X
// in 0-4. Every renderer (the standard one, the hardware model's, the
// reference) steps it with these.
#pragma once
#include <cstdint>

namespace NES {

// The next tile to the right: coarse X + 1, from 31 into the horizontally
// next nametable.
inline uint16_t nextTile(uint16_t v) {
    return (v & 0x001F) == 31 ? static_cast<uint16_t>((v & ~0x001F) ^ 0x0400) : static_cast<uint16_t>(v + 1);
}

// The next pixel row down: fine Y + 1, carrying into coarse Y, which wraps
// from row 29 into the vertically next nametable, and from 31 (the
// attribute rows, reached only by a write) to 0 of the same one.
inline uint16_t nextRow(uint16_t v) {
    if ((v & 0x7000) != 0x7000) return static_cast<uint16_t>(v + 0x1000);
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
    return static_cast<uint16_t>((v & ~0x03E0) | (coarseY << 5));
}

// A tile's fetches from v: its nametable byte, the attribute byte over it
// and the shift that takes its quadrant's two bits down, and a row of its
// pattern (the low plane; the high is 8 bytes on) in the table PPUCTRL bit
// 4 picks.
inline uint16_t nameAddress(uint16_t v) { return static_cast<uint16_t>(0x2000 | (v & 0x0FFF)); }
inline uint16_t attributeAddress(uint16_t v) {
    return static_cast<uint16_t>(0x23C0 | (v & 0x0C00) | ((v >> 4) & 0x38) | ((v >> 2) & 0x07));
}
inline int quadrantShift(uint16_t v) { return ((v >> 4) & 4) | (v & 2); }
inline uint16_t patternAddress(uint8_t ctrl, uint8_t name, uint16_t v) {
    return static_cast<uint16_t>(((ctrl & 0x10) << 8) + name * 16 + ((v >> 12) & 7));
}

// The first write of $2005 (w = 0) sets coarse X in t and fine X; the
// second, fine and coarse Y in t.
inline void latchScroll(uint16_t& t, uint8_t& x, uint8_t& w, uint8_t value) {
    if (w == 0) {
        t = static_cast<uint16_t>((t & 0xFFE0) | (value >> 3));
        x = value & 7;
        w = 1;
    } else {
        t = static_cast<uint16_t>((t & 0x8C1F) | ((value & 0xF8) << 2) | ((value & 7) << 12));
        w = 0;
    }
}

// The first write of $2006 sets t's high six bits (bit 14 cleared), the
// second its low byte and copies t to v: true when it did.
inline bool latchAddress(uint16_t& t, uint16_t& v, uint8_t& w, uint8_t value) {
    if (w == 0) {
        t = static_cast<uint16_t>((t & 0x80FF) | ((value & 0x3F) << 8));
        w = 1;
        return false;
    }
    t = static_cast<uint16_t>((t & 0xFF00) | value);
    v = t;
    w = 0;
    return true;
}

}  // namespace NES
