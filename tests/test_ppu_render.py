"""Pictures: small scenes loaded through the PPU registers, compared pixel by
pixel with the picture the rendering rules give."""
import numpy as np
import pytest

import _quarnel_testing as t
from ppu_scene import Scene, reference_picture

KIB = 1024


def tile(rows_low, rows_high=None):
    """A 16-byte pattern from eight low-plane rows and eight high-plane rows."""
    rows_high = rows_high if rows_high is not None else [0] * 8
    return bytes(rows_low) + bytes(rows_high)


# Pattern tables: tile 0 empty, 1 solid colour 1, 2 solid colour 3, 3 a
# diagonal in colour 2, 4 an asymmetric shape (an "F") in colour 1, 5 stripes.
F_SHAPE = [0xFE, 0x80, 0x80, 0xFC, 0x80, 0x80, 0x80, 0x00]
TILES = [tile([0] * 8), tile([0xFF] * 8), tile([0xFF] * 8, [0xFF] * 8),
         tile([0] * 8, [0x80 >> i for i in range(8)]), tile(F_SHAPE), tile([0xAA, 0x55] * 4, [0xCC] * 8)]


def chr_rom():
    table = b"".join(TILES).ljust(4 * KIB, b"\0")
    # Table $1000 holds the same tiles with the planes swapped.
    swapped = b"".join(t[8:] + t[:8] for t in TILES).ljust(4 * KIB, b"\0")
    return table + swapped


PALETTE = bytes([0x0F, 0x16, 0x27, 0x30, 0x0F, 0x01, 0x11, 0x21, 0x0F, 0x09, 0x19, 0x29, 0x0F, 0x04, 0x14, 0x24,
                 0x0F, 0x06, 0x17, 0x38, 0x0F, 0x02, 0x12, 0x32, 0x0F, 0x0A, 0x1A, 0x3A, 0x0F, 0x05, 0x15, 0x35])


def nametable(seed):
    return bytes((i * 7 + seed + (i >> 5) * 3) % 6 for i in range(960))


def attributes(seed):
    return bytes((i * 37 + seed) & 0xFF for i in range(64))


def render(make_nes, scene, frames=6, chr=None):
    """The console's picture of `scene` and the one drawn from the scene's own
    blocks, OAM page and CHR (so a fault in how the program's register writes
    load PPU memory or OAM shows as a difference)."""
    chr = chr_rom() if chr is None else chr
    nes = make_nes(scene.cartridge(chr))
    for _ in range(frames):
        nes.runFrame()
    expected = reference_picture(scene, chr, nes.colorLookup())
    return nes, nes.getImg(), expected


def assert_same_picture(actual, expected):
    diff = np.argwhere((actual != expected).any(axis=2))
    assert len(diff) == 0, f"{len(diff)} pixels differ, first at (y, x) = {tuple(diff[0])}: " \
                           f"{actual[tuple(diff[0])]} != {expected[tuple(diff[0])]}"


def background_scene(**kwargs):
    scene = Scene(**kwargs)
    scene.write(0x3F00, PALETTE)
    scene.write(0x2000, nametable(0) + attributes(1))
    scene.write(0x2400, nametable(2) + attributes(3))
    scene.write(0x2800, nametable(4) + attributes(5))
    scene.write(0x2C00, nametable(1) + attributes(7))
    return scene


def test_first_picture_is_grey(workdir):
    import quarnel
    assert (quarnel.NES().getImg() == 96).all()


@pytest.mark.parametrize("backdrop, rgb", [(0x0F, (0, 0, 0)), (0x30, (255, 255, 255)), (0x21, (0x53, 0xAE, 0xFF))])
def test_rendering_off_shows_backdrop(make_nes, backdrop, rgb):
    scene = background_scene()
    scene.write(0x3F00, [backdrop])
    scene.mask = 0x00
    nes, image, expected = render(make_nes, scene)
    assert (image == rgb).all()
    assert_same_picture(image, expected)


@pytest.mark.parametrize("mirroring, ctrl, scroll", [
    (0, 0x00, (0, 0)),
    (0, 0x10, (0, 0)),          # background from table $1000
    (1, 0x00, (3, 0)),          # fine X
    (1, 0x01, (13, 21)),        # second nametable, fine and coarse scroll
    (0, 0x02, (200, 100)),      # vertical wrap past line 239 of the nametable
    (1, 0x03, (255, 239)),
])
def test_background(make_nes, mirroring, ctrl, scroll):
    scene = background_scene(mirroring=mirroring)
    scene.ctrl, scene.scroll = ctrl, scroll
    nes, image, expected = render(make_nes, scene)
    assert_same_picture(image, expected)


@pytest.mark.parametrize("mask", [0x1E, 0x18, 0x1A, 0x1C, 0x0A, 0x14, 0x16, 0x08, 0x10])
def test_sprites_and_masks(make_nes, mask):
    scene = background_scene()
    scene.mask = mask
    scene.sprite(0, 20, 4, 0x00, 3)        # in the left 8 pixels
    scene.sprite(1, 20, 4, 0x40, 40)       # flipped horizontally
    scene.sprite(2, 20, 4, 0x80, 60)       # flipped vertically
    scene.sprite(3, 20, 4, 0xC3, 80)       # both, palette 3
    scene.sprite(4, 40, 2, 0x21, 100)      # behind the background
    scene.sprite(5, 40, 1, 0x02, 104)      # overlaps sprite 4: the lower slot decides
    scene.sprite(6, 0, 5, 0x01, 250)       # lines 1-8, cut at the right edge
    scene.sprite(7, 100, 3, 0x00, 255)
    scene.sprite(8, 238, 2, 0x00, 120)     # Y 238 covers line 239 only
    scene.sprite(9, 239, 2, 0x00, 130)     # Y >= 239 is never drawn
    nes, image, expected = render(make_nes, scene)
    assert_same_picture(image, expected)


def test_eight_sprites_per_line(make_nes):
    scene = background_scene()
    for i in range(10):
        scene.sprite(i, 50, 2, i & 3, 20 * i)
    nes, image, expected = render(make_nes, scene)
    assert_same_picture(image, expected)
    colour = nes.colorLookup()[PALETTE[0x13]]  # sprite palette 0, colour 3: sprites 0, 4 and 8
    assert (image[55, 0:8] == colour).all() and (image[55, 80:88] == colour).all()
    assert not (image[51:59, 160:168] == colour).all(axis=2).any()  # the ninth is not drawn


@pytest.mark.parametrize("attributes_byte", [0x00, 0x40, 0x80, 0xC0, 0x23])
def test_tall_sprites(make_nes, attributes_byte):
    scene = background_scene()
    scene.ctrl = 0x20
    scene.sprite(0, 30, 0x04, attributes_byte, 30)   # tiles 4 and 5 of table $0000
    scene.sprite(1, 30, 0x05, attributes_byte, 60)   # tiles 4 and 5 of table $1000
    scene.sprite(2, 60, 0x03, attributes_byte, 90)
    nes, image, expected = render(make_nes, scene)
    assert_same_picture(image, expected)


def test_chr_ram_filled_by_the_program(make_nes):
    scene = background_scene()
    scene.write(0x0000, b"".join(TILES))
    scene.sprite(0, 80, 3, 0, 80)
    nes, image, expected = render(make_nes, scene, chr=b"")
    assert_same_picture(image, expected)
    assert bytes(nes.ppuMem()[:96]) == b"".join(TILES)


def test_palette_byte_above_63_uses_low_six_bits(make_nes):
    scene = background_scene()
    scene.write(0x3F00, [0x70])  # 0x30 | 0x40
    scene.mask = 0
    nes, image, _ = render(make_nes, scene)
    assert (image == 255).all()
    assert set(t.ppu(nes).colorCache) == {0x70}


def test_greyscale_and_emphasis_bits_change_nothing(make_nes):
    scene = background_scene()
    scene.mask = 0xFF
    scene.sprite(0, 40, 4, 0, 40)
    nes, image, expected = render(make_nes, scene)
    assert_same_picture(image, expected)


def test_unchanged_picture_is_not_rewritten(make_nes):
    scene = background_scene()
    nes, image, expected = render(make_nes, scene)
    image[0:10, 0:10] = 7  # a mark that only a changed palette byte would overwrite
    nes.runFrame()
    assert (nes.getImg()[0:10, 0:10] == 7).all()
    assert_same_picture(nes.getImg()[10:], expected[10:])


def test_colorlookup_changes_do_not_change_the_picture(make_nes):
    scene = background_scene()
    nes = make_nes(scene.cartridge(chr_rom()))
    table = nes.colorLookup()
    saved = table.copy()
    try:
        table[:] = 1
        for _ in range(6):
            nes.runFrame()
        assert not (nes.getImg() == 1).all(axis=2).any()
    finally:
        table[:] = saved
