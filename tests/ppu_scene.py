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
            lines += [f"block{n}:"] + [".byte " + ",".join(str(b) for b in data[i:i + 16]) for i in range(0, len(data), 16)]
        lines += [".org $C000"] + [".byte " + ",".join(str(b) for b in self.oam[i:i + 16]) for i in range(0, 256, 16)]
        return "\n".join(lines)

    def cartridge(self, chr: bytes = b"") -> bytes:
        return program(self.source(), chr=chr, vertical=self.mirroring == 1)


def fold(a: int, mirroring: int) -> int:
    a &= 0x3FFF
    if 0x3000 <= a < 0x3F00:
        a -= 0x1000
    if 0x2000 <= a < 0x3000:
        if mirroring == 0:
            a &= ~0x400
        elif mirroring == 1:
            a &= ~0x800
        elif mirroring == 3:
            a = 0x2000 | (a & 0x3FF)
    elif a >= 0x3F00:
        a = 0x3F00 | (a & 0x1F)
        if a & 0x13 == 0x10:
            a &= ~0x10
    return a


def reference_picture(vram, oam, ctrl, mask, scroll, mirroring, colors):
    """The picture of a static scene, pixel by pixel from the rules: background
    from the scrolled nametables, up to eight sprites per line in OAM order,
    the lowest opaque sprite deciding, priority against the raw background
    pixel, and the leftmost-8 masks."""
    vram = bytes(vram)
    oam = bytes(oam)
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
                nt = 0x2000 + 0x400 * ((x >> 8) + 2 * nt_y)
                tile = vram[fold(nt + (y >> 3) * 32 + ((x & 255) >> 3), mirroring)]
                pattern = (0x1000 if ctrl & 0x10 else 0) + tile * 16 + (y & 7)
                bit = 7 - (x & 7)
                bg_pixel = ((vram[pattern + 8] >> bit) & 1) << 1 | ((vram[pattern] >> bit) & 1)
                attribute = vram[fold(nt + 0x3C0 + (y >> 5) * 8 + ((x & 255) >> 5), mirroring)]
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
                value = ((vram[address + 8] >> column) & 1) << 1 | ((vram[address] >> column) & 1)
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
            out[py, px] = colors[vram[fold(address, mirroring)] & 0x3F]
    return out
