"""Sprite 0 hit and sprite overflow, seen by a program that reads PPUSTATUS."""
import pytest

from ppu_scene import Scene

SOLID = bytes([0xFF] * 8 + [0x00] * 8)   # tile 1: every pixel colour 1
CHR = bytes(16) + SOLID                   # tile 0 transparent, tile 1 opaque

# Reads PPUSTATUS over and over and gathers bits 5 and 6 at $10 (the program
# clears $10 before it loads the scene).
POLL = """
poll: LDA $2002
AND #$60
ORA $10
STA $10
JMP poll"""


def status_bits(make_nes, scene, frames=4):
    scene.idle = POLL
    nes = make_nes(scene.cartridge(CHR))
    for _ in range(frames):
        nes.runFrame()
    bits = nes.cpuMem()[0x10]
    return {"hit": bool(bits & 0x40), "overflow": bool(bits & 0x20)}


def scene_with(background_tile, mask=0x1E):
    scene = Scene()
    scene.write(0x3F00, [0x0F, 0x30, 0x16, 0x27] * 8)
    scene.write(0x2000, bytes([background_tile]) * 960 + bytes(64))
    scene.mask = mask
    return scene


@pytest.mark.parametrize("background, sprites, mask, hit", [
    (1, [(0, 50, 1, 0x00, 100)], 0x1E, True),     # sprite 0 over opaque background
    (1, [(0, 50, 1, 0x20, 100)], 0x1E, True),     # also behind the background
    (1, [(0, 50, 1, 0x00, 2)], 0x18, True),       # also in the masked leftmost 8 pixels
    (0, [(0, 50, 1, 0x00, 100)], 0x1E, False),    # the background is transparent there
    (1, [(0, 50, 0, 0x00, 100)], 0x1E, False),    # sprite 0 is transparent
    (1, [(1, 50, 1, 0x00, 100)], 0x1E, False),    # only sprite 0 counts
    (1, [(0, 50, 1, 0x00, 100)], 0x16, False),    # background hidden
    (1, [(0, 50, 1, 0x00, 100)], 0x0E, False),    # sprites hidden
    (1, [(0, 0xFF, 1, 0x00, 100)], 0x1E, False),  # off screen
])
def test_sprite_0_hit(make_nes, background, sprites, mask, hit):
    scene = scene_with(background, mask)
    for index, y, tile, attributes, x in sprites:
        scene.sprite(index, y, tile, attributes, x)
    assert status_bits(make_nes, scene)["hit"] is hit


@pytest.mark.parametrize("lines, overflow", [
    ([50] * 9, True),              # nine sprites on one line
    ([50] * 16, True),
    ([50] * 5 + [53] * 4, True),   # lines 54-58 hold all nine
    ([50] * 7, False),             # seven fit
    ([50] * 7 + [100] * 2, False), # nine, but never more than seven on a line
    # Eight fit on the console; here the search for a ninth runs on past the
    # end of OAM and reads sprite 0's Y again, which is on the line.
    ([50] * 8, True),
])
def test_sprite_overflow(make_nes, lines, overflow):
    scene = scene_with(0)
    for i, y in enumerate(lines):
        scene.sprite(i, y, 1, 0x00, 16 * i)
    assert status_bits(make_nes, scene)["overflow"] is overflow
