"""The hardware model's PPU: the 2C02's timing, registers, sprite logic,
picture and the MMC3's A12-clocked counter, driven register by register
through the CPU bus with the PPU run to chosen dots."""
import warnings

import numpy as np
import pytest

import _quarnel_testing as t
from nesbuild import last_bank_program, program
from ppu_scene import Scene

FRAME = 262 * 341
IDLE = "loop: JMP loop"
# Tile 0 transparent, tile 1 opaque (colour 1 in every pixel).
CHR = bytes(16) + b"\xff" * 8 + bytes(8)


class Hw:
    """A hardware console whose CPU sits in a loop while the test drives
    the bus itself and runs the PPU to the dots it wants."""

    def __init__(self, nes):
        self.nes = nes
        self.cpu = t.cpu(nes)
        self.ppu = t.ppu(nes)

    def write(self, *pairs):
        for address, value in pairs:
            self.cpu.busWrite(address, value)

    def read(self, address):
        return self.cpu.busRead(address)

    def dots(self, count):
        t.runPpuSpan(self.nes, count)

    def at(self):
        return self.ppu.scanline, self.ppu.cycle

    def to(self, line, dot):
        """Runs until (line, dot) is the next dot to run."""
        here = self.ppu.scanline * 341 + self.ppu.cycle
        span = (line * 341 + dot - here) % FRAME
        if span > 2:
            self.dots(span - 2)
        for _ in range(4):
            if self.at() == (line, dot):
                return
            self.dots(1)
        assert self.at() == (line, dot)

    def unlock(self):
        """Past the first frame's write lock, at the start of frame 1."""
        self.to(0, 0)
        self.dots(FRAME)
        assert self.ppu.frameCount == 1

    def vram(self, address, data):
        self.write((0x2006, address >> 8), (0x2006, address & 0xFF))
        for value in data:
            self.write((0x2007, value))

    def oam(self, data):
        self.write((0x2003, 0))
        for value in data:
            self.write((0x2004, value))


@pytest.fixture
def hw(make_nes):
    def make(source=IDLE, **cartridge):
        cartridge.setdefault("chr", CHR)
        return Hw(make_nes(program(source, **cartridge), accuracy="hardware"))
    return make


# ---- Frame timing ----

@pytest.mark.parametrize("mask, odd_length", [(0x00, FRAME), (0x08, FRAME - 1), (0x10, FRAME - 1)])
def test_odd_frames_are_a_dot_short_only_while_rendering(hw, mask, odd_length):
    h = hw()
    h.unlock()
    h.write((0x2001, mask))
    lengths = []
    for _ in range(4):
        start = h.ppu.totalCycles
        frame = h.ppu.frameCount
        while h.ppu.frameCount == frame:
            h.dots(FRAME - 2 if h.ppu.frameCount == frame and h.at() == (0, 0) else 1)
        lengths.append(h.ppu.totalCycles - start)
        assert h.at() == (0, 0)
    # Frame 1 is odd, frame 2 even, and so on.
    assert lengths == [odd_length, FRAME, odd_length, FRAME]


# The odd frame's dot skip sees PPUMASK a dot after a write: rendering
# turned on as dot 339 of the pre-render line runs (the skip's dot) is not
# seen yet, nor rendering turned off then; a dot earlier both are.
@pytest.mark.parametrize("before, after, next_dot, short", [
    (0x00, 0x08, 338, True),
    (0x00, 0x08, 339, False),
    (0x08, 0x00, 338, False),
    (0x08, 0x00, 339, True),
])
def test_the_odd_frame_skip_sees_a_mask_write_a_dot_late(hw, before, after, next_dot, short):
    h = hw()
    h.unlock()  # frame 1: odd
    h.write((0x2001, before))
    h.to(261, next_dot)
    h.write((0x2001, after))
    frame, start = h.ppu.frameCount, h.ppu.totalCycles
    while h.ppu.frameCount == frame:
        h.dots(1)
    assert h.at() == (0, 0)
    assert h.ppu.totalCycles - start == 341 - next_dot - (1 if short else 0)


@pytest.mark.parametrize("line, dot, reads, later", [
    (241, 0, 0x00, 0x80),   # two dots early: reads clear, the flag comes as usual
    (241, 1, 0x00, 0x00),   # just before the set dot: reads clear, and the flag never comes
    (241, 2, 0x80, 0x00),   # just after it: reads it, clears it
    (241, 3, 0x80, 0x00),
    (260, 340, 0x80, 0x00),
    (261, 1, 0x80, 0x00),   # the clearing dot is still to run
    (261, 2, 0x00, 0x00),
])
def test_status_read_at_the_vblank_edges(hw, line, dot, reads, later):
    h = hw()
    h.unlock()
    h.to(line, dot)
    assert h.read(0x2002) & 0x80 == reads
    h.to(*{241: (241, 20), 260: (261, 0), 261: (261, 100)}[line])
    assert h.read(0x2002) & 0x80 == later


def test_a_read_just_before_the_flag_suppresses_it_and_the_nmi_for_the_frame(hw):
    h = hw()
    h.unlock()
    h.write((0x2000, 0x80))
    h.to(241, 1)
    h.read(0x2002)
    h.dots(10)
    assert h.ppu.nmiPending == 0
    # The next frame sets it again.
    h.to(241, 5)
    assert h.ppu.nmiPending == 1


@pytest.mark.parametrize("frames", [1, 2, 3])
@pytest.mark.parametrize("access", [(0x2000, 0x00), (0x2002, None)])
def test_the_nmi_edge_detector_samples_once_a_cpu_cycle(hw, frames, access):
    """The CPU samples the NMI line at the end of each cycle (dot 3m + 2 of
    cycle m); its access in cycle n meets the PPU at dot 3n + 1. An NMI
    disabled, or the flag read, in the cycle whose access comes 0 or 1 dots
    after the flag rises is lost; 2 dots or more, and a sample has seen it.
    A frame is 2 dots past a multiple of 3 long, so three frames meet every
    alignment."""
    h = hw()
    h.unlock()
    h.write((0x2000, 0x80))
    for _ in range(frames - 1):
        h.dots(FRAME)
    h.to(241, 0)
    risen = h.ppu.totalCycles + 2  # the flag is visible once dot 1 has run
    cycle = -(-(risen - 1) // 3)  # the first cycle whose access sees it
    h.cpu.cycles = cycle
    address, value = access
    if value is None:
        h.read(address)
    else:
        h.write((address, value))
    since = 3 * cycle + 1 - risen
    assert h.cpu.nmiEdge == (1 if since >= 2 else 0), since


@pytest.mark.parametrize("frames", [1, 2, 3])
def test_nmi_enabled_as_the_flag_clears_needs_the_cycles_sample(hw, frames):
    """NMI enabled in the last cycle whose access still finds the VBL flag
    set: the detector takes the line at that cycle's sample, one dot after
    the access, and misses it if the flag has cleared by then."""
    h = hw()
    h.unlock()
    for _ in range(frames - 1):
        h.dots(FRAME)
    h.to(261, 0)
    cleared = h.ppu.totalCycles + 2  # gone once dot 1 of the pre-render line has run
    cycle = (cleared - 2) // 3  # the last cycle whose access comes before that
    h.cpu.cycles = cycle
    h.write((0x2000, 0x80))
    left = cleared - (3 * cycle + 1)
    assert h.cpu.nmiEdge == (1 if left >= 2 else 0), left


def test_nmi_enable_during_vblank_raises_nmi_at_once(hw):
    h = hw("""
        loop: JMP loop
        nmi: INC $10
             RTI
    """, nmi="nmi")
    h.unlock()
    h.to(245, 0)
    h.write((0x2000, 0x80))
    for _ in range(6):
        h.cpu.step()
    assert h.nes.cpuMem()[0x10] == 1
    # Off and on again within vblank: a second edge, a second NMI.
    h.write((0x2000, 0x00))
    h.cpu.step()
    h.write((0x2000, 0x80))
    for _ in range(6):
        h.cpu.step()
    assert h.nes.cpuMem()[0x10] == 2
    # After the flag is read the line stays low.
    h.read(0x2002)
    h.write((0x2000, 0x00))
    h.cpu.step()
    h.write((0x2000, 0x80))
    for _ in range(6):
        h.cpu.step()
    assert h.nes.cpuMem()[0x10] == 2


# ---- The write lock after power-on and reset ----

@pytest.mark.parametrize("address, value, seen", [
    (0x2000, 0x03, lambda h: h.ppu.t & 0x0C00 == 0x0C00),
    (0x2001, 0x1E, lambda h: h.ppu.renderingEnabled == 1),
    (0x2005, 0xFF, lambda h: h.ppu.w == 1),
    (0x2006, 0x3F, lambda h: h.ppu.w == 1),
])
def test_first_frame_ignores_control_scroll_and_address_writes(hw, address, value, seen):
    h = hw()
    h.dots(1000)
    h.write((address, value))
    assert not seen(h)
    h.to(261, 1)  # the flag-clearing dot still to run: locked
    h.write((address, value))
    assert not seen(h)
    h.dots(1)
    h.write((address, value))
    assert seen(h)
    # The reset button clears them and locks them again.
    h.nes.reset()
    h.write((address, value))
    assert not seen(h)


def test_oam_and_data_writes_are_not_locked(hw):
    h = hw(chr=b"")
    h.dots(100)
    h.write((0x2003, 0x10), (0x2004, 0x5A))
    h.write((0x2007, 0x77))  # v is 0: CHR RAM at $0000
    assert h.nes.OAM()[0x10] == 0x5A
    assert h.nes.ppuMem()[0] == 0x77


# ---- $2007 ----

@pytest.mark.parametrize("chr, written", [(CHR, False), (b"", True)])
def test_chr_rom_ignores_data_writes_chr_ram_takes_them(hw, chr, written):
    h = hw(chr=chr)
    h.unlock()
    before = int(h.nes.ppuMem()[0x0040])
    h.vram(0x0040, [before ^ 0xA5])
    assert (h.nes.ppuMem()[0x0040] != before) == written


def test_palette_read_takes_the_latch_top_bits_and_buffers_the_nametable_below(hw):
    h = hw()
    h.unlock()
    h.vram(0x2F00, [0xAB])   # horizontal mirroring: the cell under $3F00
    h.vram(0x3F00, [0x2C])
    h.write((0x2006, 0x3F), (0x2006, 0x00))
    h.write((0x2003, 0xC0))  # the I/O latch: $C0
    assert h.read(0x2007) == 0xEC
    h.write((0x2006, 0x20), (0x2006, 0x00))
    assert h.read(0x2007) == 0xAB  # the buffer filled by the palette read


# Palette RAM at power-on holds what blargg's power_up_palette expects (its
# author's console); $3F10, $3F14, $3F18 and $3F1C read as $3F00 to $3F0C.
POWER_ON_PALETTE = bytes.fromhex("09 01 00 01 00 02 02 0D 08 10 08 24 00 00 04 2C"
                                 "09 01 34 03 00 04 00 14 08 3A 00 02 00 20 2C 08")


def test_palette_ram_at_power_on(hw, make_nes):
    h = hw()
    h.unlock()
    h.write((0x2006, 0x3F), (0x2006, 0x00))
    assert bytes(h.read(0x2007) for _ in range(32)) == POWER_ON_PALETTE
    # The standard model's stays zero.
    standard = make_nes(program(IDLE, chr=CHR))
    assert bytes(standard.ppuMem()[0x3F00:0x3F20]) == bytes(32)


def test_palette_is_six_bits_and_sprite_backdrops_mirror_background_ones(hw):
    h = hw()
    h.unlock()
    h.vram(0x3F10, [0xFF])
    h.vram(0x3F04, [0x11])
    h.write((0x2003, 0x00))
    h.write((0x2006, 0x3F), (0x2006, 0x00))
    assert h.read(0x2007) == 0x3F
    h.write((0x2006, 0x3F), (0x2006, 0x14))
    h.write((0x2003, 0x00))
    assert h.read(0x2007) == 0x11


def test_data_access_while_rendering_moves_coarse_x_and_y(hw):
    h = hw()
    h.unlock()
    h.write((0x2001, 0x08))
    h.to(100, 300)  # after the line's Y increment and horizontal copy
    v = h.ppu.v
    h.read(0x2007)
    coarse_x, coarse_y, fine_y = v & 0x1F, (v >> 5) & 0x1F, v >> 12 & 7
    assert h.ppu.v & 0x1F == (coarse_x + 1) & 0x1F
    assert (h.ppu.v >> 12) & 7 == (fine_y + 1) & 7
    assert (h.ppu.v >> 5) & 0x1F == (coarse_y + (1 if fine_y == 7 else 0))


# ---- OAM ----

def test_oam_data_reads_and_writes_while_rendering(hw):
    h = hw()
    h.unlock()
    h.oam([0x20] * 256)
    h.write((0x2003, 0x02), (0x2004, 0xFF))
    assert h.nes.OAM()[2] == 0xE3  # attribute bits 2-4 do not exist
    h.write((0x2003, 0x02))
    assert h.read(0x2004) == 0xE3
    h.write((0x2001, 0x18))
    h.to(30, 10)  # clearing secondary OAM: the bus reads $FF
    assert h.read(0x2004) == 0xFF
    h.write((0x2003, 0x05), (0x2004, 0x99))
    assert h.ppu.oamAddr == 0x09  # the write is lost, the sprite index moves on
    assert h.nes.OAM()[5] == 0x20
    h.to(30, 300)  # sprite fetches hold OAMADDR at 0
    assert h.ppu.oamAddr == 0


def sprite_line_overflow(hw, sprites):
    """Sprites (index: bytes) over an OAM of $F0s; the overflow flag after a frame."""
    h = hw()
    h.unlock()
    oam = bytearray([0xF0] * 256)
    for index, data in sprites.items():
        oam[4 * index:4 * index + len(data)] = data
    h.oam(oam)
    h.write((0x2001, 0x18))
    h.to(200, 0)
    return h.read(0x2002) & 0x20


def test_eight_sprites_do_not_overflow_nine_do(hw):
    eight = {i: [20, 0, 0, 8 * i] for i in range(8)}
    assert sprite_line_overflow(hw, eight) == 0
    assert sprite_line_overflow(hw, {**eight, 12: [20, 0, 0, 0]}) == 0x20


def test_overflow_search_reads_bytes_on_the_diagonal(hw):
    eight = {i: [20, 0, 0, 8 * i] for i in range(8)}
    # Sprite 8 misses, so the search reads sprite 9's tile byte as a Y.
    assert sprite_line_overflow(hw, {**eight, 9: [0xF0, 20]}) == 0x20
    # A ninth sprite whose Y the search steps past (it reads byte 2 of
    # sprite 10) is missed.
    assert sprite_line_overflow(hw, {**eight, 10: [20, 0xF0, 0x00, 0xF0]}) == 0


def test_sprite_evaluation_copies_at_most_eight_in_oam_order(hw):
    h = hw()
    h.unlock()
    oam = bytearray([0xF0] * 256)
    for i in range(10):
        oam[4 * (i + 3):4 * (i + 4)] = bytes([50, i, 0x03 if i < 8 else 0, 100 + i])
    h.oam(oam)
    h.write((0x2001, 0x18))
    h.to(50, 257)
    second = bytes(h.ppu.secondaryOam)
    assert second == b"".join(bytes([50, i, 3, 100 + i]) for i in range(8))


# ---- Sprite 0 hit ----

def hit_scene(hw, sprite, mask, ctrl=0x00):
    """Background of opaque tiles, sprite 0 from `sprite`; the console at
    the start of frame 2 with rendering set up."""
    h = hw()
    h.unlock()
    h.vram(0x2000, [1] * 960 + [0] * 64)
    h.oam(bytes(sprite) + bytes([0xF0] * 252))
    h.write((0x2000, ctrl), (0x2005, 0), (0x2005, 0), (0x2001, mask))
    h.to(0, 0)
    return h


@pytest.mark.parametrize("sprite, mask, hit", [
    ([49, 1, 0, 100], 0x1E, True),
    ([49, 1, 0, 255], 0x1E, False),   # never at x = 255
    ([49, 1, 0, 0], 0x1E, True),
    ([49, 1, 0, 0], 0x1C, False),     # background hidden in the left 8
    ([49, 1, 0, 0], 0x1A, False),     # sprites hidden in the left 8
    ([49, 1, 0, 4], 0x18, True),      # x 4: pixels 8-11 are past the clip
    ([49, 1, 0, 100], 0x16, False),   # background off
    ([49, 1, 0, 100], 0x0E, False),   # sprites off
    ([49, 1, 0x20, 100], 0x1E, True),  # behind the background still hits
    ([49, 0, 0, 100], 0x1E, False),   # a transparent sprite
    ([239, 1, 0, 100], 0x1E, False),  # Y 239 and past: never drawn
])
def test_sprite_zero_hit_and_its_exclusions(hw, sprite, mask, hit):
    h = hit_scene(hw, sprite, mask)
    h.to(241, 0)
    assert bool(h.read(0x2002) & 0x40) == hit


def test_sprite_zero_hit_is_set_at_the_dot_of_its_pixel(hw):
    h = hit_scene(hw, [49, 1, 0, 100], 0x1E)
    h.to(50, 101)  # the pixel at x 100 is dot 101, still to run
    assert h.read(0x2002) & 0x40 == 0
    h.dots(1)
    assert h.read(0x2002) & 0x40 == 0x40
    h.to(261, 1)
    assert h.read(0x2002) & 0x40 == 0x40
    h.dots(1)
    assert h.read(0x2002) & 0x40 == 0


def test_tall_sprites_take_their_pattern_table_from_the_tile(hw):
    h = hit_scene(hw, [49, 0x03, 0, 100], 0x1E, ctrl=0x20)
    # Tile 3 in 8x16 mode: tiles 2 and 3 of the $1000 table, all transparent.
    h.to(241, 0)
    assert h.read(0x2002) & 0x40 == 0
    h = hit_scene(hw, [41, 0x00, 0, 100], 0x1E, ctrl=0x20)
    # Tile 0: tiles 0 and 1 of $0000; rows 8-15 (tile 1) are opaque.
    h.to(50, 0)
    assert h.read(0x2002) & 0x40 == 0
    h.to(51, 0)
    assert h.read(0x2002) & 0x40 == 0x40


# ---- The picture ----

@pytest.mark.parametrize("mask, colour", [
    (0x00, (0xC7, 0x2E, 0x00)),          # $16
    (0x01, (0xAB, 0xAB, 0xAB)),          # greyscale: $16 & $30 = $10
    (0x20, (0xC7, 0x26, 0x00)),          # red emphasis darkens green and blue
    (0x40, (0xA2, 0x2E, 0x00)),          # green darkens red and blue
    (0x80, (0xA2, 0x26, 0x00)),          # blue darkens red and green
    (0x41, (0x8C, 0xAB, 0x8C)),          # emphasis tints the grey too
])
def test_greyscale_and_emphasis_in_the_picture(hw, mask, colour):
    h = hw()
    h.unlock()
    h.vram(0x3F00, [0x16])
    h.write((0x2006, 0x00), (0x2006, 0x00), (0x2001, mask))
    h.dots(FRAME)
    picture = h.nes.getImg()
    assert tuple(picture[120, 128]) == colour
    assert (picture == picture[0, 0]).all()
    assert h.ppu.colorCache[120 * 256 + 128] == (0x10 if mask & 1 else 0x16)


def test_rendering_off_shows_the_palette_entry_v_points_at(hw):
    h = hw()
    h.unlock()
    h.vram(0x3F00, [0x0F, 0x21, 0x22, 0x23])
    h.write((0x2006, 0x3F), (0x2006, 0x02))
    h.dots(FRAME)
    rgb = h.nes.colorLookup()
    assert (h.nes.getImg() == rgb[0x22]).all()


def test_background_and_sprite_pixels(hw):
    h = hw()
    h.unlock()
    h.vram(0x3F00, [0x0F, 0x16, 0x0F, 0x0F, 0x0F, 0x0F, 0x0F, 0x0F])
    h.vram(0x3F10, [0x0F, 0x2A])
    h.vram(0x2000 + 32 * 10 + 5, [1])   # tile row 10, column 5: pixels (40-47, 80-87)
    h.oam(bytes([99, 1, 0, 200]) + bytes([0xF0] * 252))
    h.write((0x2006, 0x00), (0x2006, 0x00), (0x2001, 0x1E))  # v 0: no scroll
    h.to(0, 0)
    h.dots(FRAME)
    rgb = h.nes.colorLookup()
    picture = h.nes.getImg()
    assert (picture[80:88, 40:48] == rgb[0x16]).all()
    assert (picture[100:108, 200:208] == rgb[0x2A]).all()
    assert (picture[79, 40:48] == rgb[0x0F]).all() and (picture[108, 200:208] == rgb[0x0F]).all()


# ---- Open bus ----

def test_io_latch_fills_on_writes_and_fades_bit_by_bit(hw):
    h = hw()
    h.write((0x2003, 0xFF))
    assert h.read(0x2000) == 0xFF
    assert h.read(0x2002) & 0x1F == 0x1F
    h.dots(30 * FRAME)  # the $2002 read refreshed bits 7-5 (with 0s) only
    assert h.read(0x2005) == 0x1F
    h.dots(10 * FRAME)  # 40 frames after the write: faded
    assert h.read(0x2005) == 0x00


# ---- MMC3's counter from A12 ----

MMC3_SOURCE = """
    reset: JMP reset
    irq:   RTI
"""


def mmc3(make_nes, **kwargs):
    image = last_bank_program(MMC3_SOURCE, prg_size=0x8000, mapper=4, chr=bytes(0x2000))
    return Hw(make_nes(image, **kwargs))


@pytest.mark.parametrize("ctrl, mask, clocks", [
    (0x08, 0x18, 241),  # background $0000, sprites $1000: a rise at each line's sprite fetches
    (0x08, 0x08, 241),  # sprites hidden are still fetched
    (0x20, 0x18, 241),  # 8x16: the empty slots fetch tile $FF, from $1000
    (0x00, 0x18, 0),    # all at $0000: A12 never rises
    # Background $1000, sprites $0000: a rise at each line's first prefetch
    # (dot 325), and one more at the pre-render line's first fetch after
    # the long low of vertical blank.
    (0x10, 0x18, 242),
])
def test_mmc3_counts_a12_rises_of_the_fetches(make_nes, ctrl, mask, clocks):
    h = mmc3(make_nes, accuracy="hardware")
    h.unlock()
    h.oam([0xF0] * 256)  # no sprite on any line: every slot is empty
    h.write((0x2000, ctrl), (0x2001, mask))
    h.dots(FRAME)  # a whole frame rendered first: A12 as it stands frame after frame
    h.to(0, 0)
    board = t.rom(h.nes).mapper
    h.write((0xC000, 0xFF), (0xC001, 0))
    h.dots(FRAME - 1)
    h.to(0, 0)
    # A reload to 255 at the first rise, then one down per rise.
    assert board.irqCounter == (-1 if clocks == 0 else 255 - (clocks - 1))


def test_mmc3_counts_address_register_rises_past_its_filter(make_nes):
    h = mmc3(make_nes, accuracy="hardware")
    h.unlock()
    board = t.rom(h.nes).mapper
    h.write((0xC000, 10), (0xC001, 0))
    h.write((0x2006, 0x10), (0x2006, 0x00))  # A12 rises: reload to 10
    assert board.irqCounter == 10
    h.write((0x2006, 0x00), (0x2006, 0x00))
    h.write((0x2006, 0x10), (0x2006, 0x00))  # low for no time: filtered
    assert board.irqCounter == 10
    h.write((0x2006, 0x00), (0x2006, 0x00))
    h.dots(30)
    h.write((0x2006, 0x10), (0x2006, 0x00))
    assert board.irqCounter == 9


@pytest.mark.parametrize("submapper, irq", [(0, True), (4, False)])
def test_mmc3_revisions_differ_on_a_natural_reload_of_zero(make_nes, submapper, irq):
    image = bytearray(last_bank_program(MMC3_SOURCE, prg_size=0x8000, mapper=4, chr=bytes(0x2000)))
    image[7] |= 0x08
    image[8:16] = bytes([submapper << 4, 0, 0x07, 0, 0, 0, 0, 0])
    h = Hw(make_nes(bytes(image), accuracy="hardware"))
    h.unlock()
    h.write((0xC000, 0), (0xC001, 0), (0xE001, 0))

    def rise():
        h.write((0x2006, 0x00), (0x2006, 0x00))
        h.dots(30)
        h.write((0x2006, 0x10), (0x2006, 0x00))

    rise()  # reload from the $C001 write: both revisions raise
    assert h.cpu.irqPending == 1
    h.write((0xE000, 0), (0xE001, 0))  # acknowledged: the line drops
    assert h.cpu.irqPending == 0
    rise()  # the counter at 0 reloads 0 on its own
    assert h.cpu.irqPending == int(irq)


@pytest.mark.parametrize("accuracy, warned", [("standard", True), ("hardware", False)])
def test_only_the_hardware_model_tells_the_mmc3a_apart(make_nes, accuracy, warned):
    image = bytearray(last_bank_program(MMC3_SOURCE, prg_size=0x8000, mapper=4, chr=bytes(0x2000)))
    image[7] |= 0x08
    image[8:16] = bytes([0x40, 0, 0x07, 0, 0, 0, 0, 0])
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        make_nes(bytes(image), accuracy=accuracy)
    said = [str(w.message) for w in caught if "submapper 4" in str(w.message)]
    assert bool(said) == warned


def test_standard_model_keeps_its_dot_256_clock(make_nes):
    h = mmc3(make_nes)
    board = t.rom(h.nes).mapper
    h.write((0xC000, 10), (0xC001, 0))
    h.write((0x2006, 0x10), (0x2006, 0x00))
    assert board.irqCounter == -1  # A12 is nothing to the standard model


# ---- Snapshots ----

def busy_scene(mask=0x3E):
    """Background, 64 sprites over every line, colour emphasis."""
    scene = Scene()
    scene.mask = mask
    scene.write(0x3F00, bytes(range(0x01, 0x21)))
    scene.write(0x2000, bytes((i * 5) % 7 for i in range(960)) + bytes(range(64)))
    for i in range(64):
        scene.sprite(i, (i * 29) % 224, i % 7, i & 0xC3, (i * 37) % 248)
    return scene.cartridge(bytes(((i * 73) ^ (i >> 3)) & 0xFF for i in range(8192)))


def test_hardware_snapshots_restore_exactly(make_nes):
    image = busy_scene()
    a = make_nes(image, accuracy="hardware")
    for _ in range(20):
        a.runFrame()
    for _ in range(1234):
        t.step(a)
    snap = a.snapshot()

    def run(nes):
        pictures = []
        for _ in range(5):
            nes.runFrame()
            pictures.append(np.array(nes.getImg()))
        return pictures, bytes(nes.cpuMem()[:0x800]), bytes(nes.ppuMem())

    after = run(a)
    b = make_nes(image, name="b.nes", accuracy="hardware")
    b.restore(snap)
    assert b.snapshot() == snap
    again = run(b)
    assert all((x == y).all() for x, y in zip(after[0], again[0]))
    assert after[1:] == again[1:]


@pytest.mark.parametrize("mask", [0x3E, 0x08, 0x00])
def test_pictures_and_state_do_not_depend_on_how_the_dots_are_run(make_nes, mask):
    """Whole frames at once, and odd-sized spans that cut the drawn tiles
    anywhere, leave the same picture and the same PPU record."""
    image = busy_scene(mask)
    whole = make_nes(image, accuracy="hardware")
    split = make_nes(image, name="split.nes", accuracy="hardware")
    for nes in (whole, split):
        for _ in range(8):
            nes.runFrame()  # the program has set the scene up
    assert whole.snapshot() == split.snapshot()
    spans = [1, 2, 3, 5, 7, 11, 13, 341]
    for _ in range(3):
        t.runPpuSpan(whole, FRAME)
        done, k = 0, 0
        while done < FRAME:
            step = min(spans[k % len(spans)], FRAME - done)
            t.runPpuSpan(split, step)
            done, k = done + step, k + 1
        assert (np.array(whole.getImg()) == np.array(split.getImg())).all()
        assert whole.snapshot() == split.snapshot()


@pytest.mark.parametrize("ctrl, latch", [(0x08, 5), (0x10, 0), (0x28, 30)])
def test_predicted_interrupt_dots_are_never_late(make_nes, ctrl, latch):
    """Dot by dot over two frames of an MMC3 counting lines: every
    prediction made before a vblank flag or an IRQ is at or before it."""
    h = mmc3(make_nes, accuracy="hardware")
    h.unlock()
    h.write((0x2000, ctrl), (0x2001, 0x18), (0xC000, latch), (0xC001, 0), (0xE001, 0))
    pending, events, lead = [], 0, 0
    flag, irq = h.ppu.nmiPending, h.cpu.irqPending
    for _ in range(2 * FRAME):
        pending.append(h.ppu.nextInterruptDot())
        lead = max(lead, pending[-1] - h.ppu.totalCycles)
        h.dots(1)
        now = h.ppu.totalCycles
        if h.ppu.nmiPending > flag or h.cpu.irqPending > irq:
            # The event came with the dot that brought totalCycles to `now`.
            assert max(pending) <= now - 1
            pending, events = [], events + 1
            h.write((0xE000, 0), (0xE001, 0))
        flag, irq = h.ppu.nmiPending, h.cpu.irqPending
    assert events >= 4
    assert lead > 341  # and the PPU may lag by more than a line somewhere


def test_snapshots_of_both_models_restore_in_one_process(make_nes):
    """The snapshot check finds the clocks in each model's own record layout."""
    for accuracy in ("standard", "hardware", "standard"):
        nes = make_nes(busy_scene(), name=f"{accuracy}.nes", accuracy=accuracy)
        nes.runFrame()
        snap = nes.snapshot()
        nes.restore(snap)
        assert nes.snapshot() == snap
