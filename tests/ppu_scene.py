"""Scenes for picture tests: a cartridge whose program loads PPU memory and
OAM through the registers, and a reference renderer that draws the picture
the PPU's rules give for a static scene."""
from __future__ import annotations

import numpy as np

from nesbuild import program

PALETTE_RGB = None  # filled from the module's colorLookup table on first use


class Scene:
    def __init__(self, mirroring=0):
        self.blocks: list[tuple[int, bytes]] = []   # (PPU address, bytes) in write order
        self.oam = bytearray(b"\xff" * 256)          # off screen: Y = $FF is never drawn
        self.ctrl = 0x00
        self.mask = 0x1E
        self.scroll = (0, 0)
        self.mirroring = mirroring
        self.idle = "forever: JMP forever"           # what the program does once the scene is set

    def write(self, address: int, data) -> "Scene":
        data = bytes(data)
        for i in range(0, len(data), 256):
            self.blocks.append((address + i, data[i:i + 256]))
        return self

    def sprite(self, index, y, tile, attributes, x) -> "Scene":
        self.oam[4 * index:4 * index + 4] = bytes([y, tile, attributes, x])
        return self

    def source(self) -> str:
        lines = ["reset:", "SEI", "LDX #$FF", "TXS", "LDA #0", "STA $2000", "STA $2001", "STA $10",
                 "vb1: BIT $2002", "BPL vb1", "vb2: BIT $2002", "BPL vb2"]
        for n, (address, data) in enumerate(self.blocks):
            lines += [f"LDA #${address >> 8:02X}", "STA $2006", f"LDA #${address & 0xFF:02X}", "STA $2006",
                      "LDX #0", f"copy{n}: LDA block{n},X", "STA $2007", "INX",
                      f"CPX #${len(data) & 0xFF:02X}", f"BNE copy{n}"]
        lines += ["LDA #0", "STA $2003", "LDA #$C0", "STA $4014",
                  "BIT $2002", f"LDA #${self.scroll[0]:02X}", "STA $2005", f"LDA #${self.scroll[1]:02X}", "STA $2005",
                  f"LDA #${self.ctrl:02X}", "STA $2000", f"LDA #${self.mask:02X}", "STA $2001",
                  self.idle]
        for n, (_, data) in enumerate(self.blocks):
            lines += [f"block{n}:"] + [".byte " + ",".join(str(b) for b in data[i:i + 16])
                                       for i in range(0, len(data), 16)]
        lines += [".org $C000"] + [".byte " + ",".join(str(b) for b in self.oam[i:i + 16]) for i in range(0, 256, 16)]
        return "\n".join(lines)

    def cartridge(self, chr: bytes = b"") -> bytes:
        return program(self.source(), chr=chr, vertical=self.mirroring == 1)


# Which of the two nametables the console holds each of the four on the
# address bus ($2000, $2400, $2800, $2C00) is, for a cartridge's mirroring.
NAMETABLE_PAGES = {
    0: (0, 0, 1, 1),  # horizontal: $2000 and $2400 are one table, $2800 and $2C00 the other
    1: (0, 1, 0, 1),  # vertical: $2000 and $2800 are one, $2400 and $2C00 the other
}


class SceneMemory:
    """What PPU memory holds once the scene's program has run, built from the
    cartridge's CHR and the scene's own blocks, not read from the emulator."""

    def __init__(self, scene: "Scene", chr: bytes):
        self.patterns = bytearray(chr[:0x2000].ljust(0x2000, b"\0"))
        self.pages = [bytearray(0x400), bytearray(0x400)]
        self.palette = bytearray(0x20)
        self.table = NAMETABLE_PAGES[scene.mirroring]
        for address, data in scene.blocks:
            for i, value in enumerate(data):
                self.store(address + i, value)

    def store(self, address: int, value: int) -> None:
        if address < 0x2000:
            self.patterns[address] = value
        elif address < 0x3F00:
            offset = (address - 0x2000) % 0x1000  # $3000-$3EFF repeat $2000-$2EFF
            self.pages[self.table[offset // 0x400]][offset % 0x400] = value
        else:
            self.palette[self.palette_index(address)] = value

    @staticmethod
    def palette_index(address: int) -> int:
        # 32 entries repeated up to $3FFF; the sprite palettes' entry 0
        # ($3F10, $3F14, $3F18, $3F1C) is the background palettes' one.
        i = (address - 0x3F00) % 0x20
        return i - 0x10 if i in (0x10, 0x14, 0x18, 0x1C) else i

    def nametable(self, table: int, offset: int) -> int:
        return self.pages[self.table[table]][offset]


def reference_picture(scene: "Scene", chr: bytes, colors):
    """The picture of a static scene, pixel by pixel from the rules: background
    from the scrolled nametables, up to eight sprites per line in OAM order,
    the lowest opaque sprite deciding, priority against the raw background
    pixel, and the leftmost-8 masks."""
    memory = SceneMemory(scene, chr)
    patterns, oam = memory.patterns, bytes(scene.oam)
    ctrl, mask, scroll = scene.ctrl, scene.mask, scene.scroll
    rendering = bool(mask & 0x18)
    tall = bool(ctrl & 0x20)
    height = 16 if tall else 8
    out = np.zeros((240, 256, 3), np.uint8)
    base_x = (ctrl & 1) * 256 + scroll[0]
    for py in range(240):
        # Background row: nametable coordinates of this line.
        y = scroll[1] + py
        nt_y = (ctrl >> 1) & 1
        if y >= 240:
            y -= 240
            nt_y ^= 1
        line = []
        for i in range(64):
            y1 = (oam[4 * i] + 1) & 0xFF
            if y1 != 0 and y1 < 240 and 0 <= py - y1 < height and len(line) < 8:
                line.append((y1,) + tuple(oam[4 * i + 1:4 * i + 4]))
        for px in range(256):
            bg_pixel, bg_palette = 0, 0
            if rendering:
                x = (base_x + px) % 512
                table = (x >> 8) + 2 * nt_y
                tile = memory.nametable(table, (y >> 3) * 32 + ((x & 255) >> 3))
                pattern = (0x1000 if ctrl & 0x10 else 0) + tile * 16 + (y & 7)
                bit = 7 - (x & 7)
                bg_pixel = ((patterns[pattern + 8] >> bit) & 1) << 1 | ((patterns[pattern] >> bit) & 1)
                attribute = memory.nametable(table, 0x3C0 + (y >> 5) * 8 + ((x & 255) >> 5))
                bg_palette = (attribute >> ((((y >> 4) & 1) * 2 + (((x & 255) >> 4) & 1)) * 2)) & 3
            sprite_pixel = 0
            for y1, tile, attributes, sx in line:
                if not (sx <= px <= sx + 7):
                    continue
                d = py - y1
                row = ((15 if tall else 7) - d) & 0xFF if attributes & 0x80 else d
                table = (tile & 1) if tall else (ctrl >> 3) & 1
                first = (tile & 0xFE) if tall else tile
                address = table * 0x1000 + ((first + (row >> 3)) & 0xFF) * 16 + (row & 7)
                column = px - sx if attributes & 0x40 else 7 - (px - sx)
                value = ((patterns[address + 8] >> column) & 1) << 1 | ((patterns[address] >> column) & 1)
                if value:
                    sprite_pixel, sprite_palette, behind = value, attributes & 3, attributes & 0x20
                    break
            shown = sprite_pixel and mask & 0x10 and (bg_pixel == 0 or not behind)
            if shown:
                pixel, palette, base = sprite_pixel, sprite_palette, 0x3F10
            else:
                pixel, palette, base = (bg_pixel if mask & 0x08 else 0), bg_palette, 0x3F00
            if px < 8 and not (mask & (0x04 if shown else 0x02)):
                address = 0x3F00
            else:
                address = base + palette * 4 + pixel if pixel else base
            out[py, px] = colors[memory.palette[memory.palette_index(address)] & 0x3F]
    return out
