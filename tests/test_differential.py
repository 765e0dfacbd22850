"""The fast frame loop against the literal models: the PPU dot by dot and the
APU cycle by cycle (built into _quarnel_testing from src/reference). Two
consoles run the same cartridge side by side; after every step all their
registers, counters and memories must agree, and after every frame their
pictures and sample buffers too. A failure names the seed, the step and the
first field that differs."""
import random

import pytest

import _quarnel_testing as t
from nesbuild import assemble, ines
from roms import rom_path

# Mapper number: (PRG 8 KiB banks, CHR 8 KiB banks). Every PRG bank holds the
# same code, so bank switches can never pull the program away under itself.
BOARDS = {0: (4, 1), 1: (4, 4), 3: (4, 4), 4: (4, 4), 40: (8, 1)}

PPU_REGISTERS = ["STA $2000", "STA $2001", "STA $2003", "STA $2004", "STA $2005", "STA $2006", "STA $2007"]


def _byte(rng):
    return rng.randrange(256)


def _action(rng, mapper, nmi_on):
    """A few instructions of register traffic, chosen by `rng`."""
    kind = rng.randrange(16)
    if kind == 0:  # PPUCTRL: pattern tables, sprite height, increment; NMI as the program keeps it
        return [f"LDA #${(_byte(rng) & 0x7F) | (0x80 if nmi_on else 0):02X}", "STA $2000"]
    if kind == 1:
        return [f"LDA #${rng.choice([0x1E, 0x18, 0x08, 0x10, 0x00, 0x1A, 0x16, _byte(rng)]):02X}", "STA $2001"]
    if kind == 2:
        return [f"LDA #${_byte(rng):02X}", "STA $2005", f"LDA #${_byte(rng):02X}", "STA $2005"]
    if kind == 3:  # PPUADDR then a few PPUDATA writes: pattern, nametable or palette memory
        high = rng.choice([rng.randrange(0x00, 0x20), rng.randrange(0x20, 0x30), 0x3F])
        out = [f"LDA #${high:02X}", "STA $2006", f"LDA #${_byte(rng):02X}", "STA $2006"]
        for _ in range(rng.randrange(1, 5)):
            out += [f"LDA #${_byte(rng):02X}", "STA $2007"]
        return out
    if kind == 4:
        return ["LDA $2007", "STA $10", "LDA $2004", "STA $11"]
    if kind == 5:  # a status read, also in a loop that ends in the vertical-blank race
        if not nmi_on and rng.random() < 0.3:
            label = f"w{rng.randrange(1 << 30)}"
            return [f"{label}: BIT $2002", f"BPL {label}"]
        return ["LDA $2002", "STA $12"]
    if kind == 6:
        return [f"LDA #${_byte(rng):02X}", "STA $2003", f"LDA #${_byte(rng):02X}", "STA $2004"]
    if kind == 7:  # OAM DMA from program memory or from RAM
        return [f"LDA #${rng.choice([0x02, 0xE0, 0xE1, 0xE4, 0xF0]):02X}", "STA $4014"]
    if kind == 8:
        address = rng.choice([0x4000, 0x4001, 0x4002, 0x4003, 0x4004, 0x4005, 0x4006, 0x4007, 0x4008,
                              0x400A, 0x400B, 0x400C, 0x400E, 0x400F, 0x4011, 0x4015, 0x4017])
        return [f"LDA #${_byte(rng):02X}", f"STA ${address:04X}"]
    if kind == 9:  # delta modulation: rate, IRQ and loop bits, sample address and length, start
        return [f"LDA #${_byte(rng) & 0xCF:02X}", "STA $4010", f"LDA #${_byte(rng):02X}", "STA $4012",
                f"LDA #${rng.randrange(4):02X}", "STA $4013", "LDA #$1F", "STA $4015"]
    if kind == 10:
        return ["CLI"] if rng.random() < 0.7 else ["SEI"]
    if kind == 11:  # RAM that DMA copies from
        return [f"LDA #${_byte(rng):02X}", f"STA $02{_byte(rng):02X}"]
    if kind in (12, 13):
        return _mapper_action(rng, mapper)
    length = rng.randrange(1, 40)
    label = f"d{rng.randrange(1 << 30)}"
    return [f"LDX #{length}", f"{label}: DEX", f"BNE {label}"]


def _mapper_action(rng, mapper):
    if mapper == 3:
        return [f"LDA #${rng.randrange(4):02X}", "STA $8000"]
    if mapper == 1:  # five serial writes to a register, now and then a reset
        register = rng.choice([0x8000, 0xA000, 0xC000, 0xE000])
        value = rng.randrange(32)
        if register == 0x8000:
            value = (value & 0x13) | 0x0C  # mirroring and CHR mode; the PRG layout stays put
        out = []
        if rng.random() < 0.1:
            out += ["LDA #$80", "STA $8000"]
        for bit in range(5):
            out += [f"LDA #${(value >> bit) & 1:02X}", f"STA ${register:04X}"]
        return out
    if mapper == 4:
        choice = rng.randrange(5)
        if choice == 0:
            return [f"LDA #${rng.randrange(8) | (rng.choice([0, 0x80, 0x40])):02X}", "STA $8000",
                    f"LDA #${_byte(rng):02X}", "STA $8001"]
        if choice == 1:
            return [f"LDA #${rng.randrange(2):02X}", "STA $A000"]
        if choice == 2:
            return [f"LDA #${rng.randrange(1, 40):02X}", "STA $C000", "STA $C001"]
        if choice == 3:
            return ["STA $E001"]
        return ["STA $E000"]
    if mapper == 40:
        return [rng.choice(["STA $8000", "STA $A000", "STA $E000"])]
    return ["NOP"]


# Sprite X positions where a line's sprite pixels meet its edges, the left
# clip and the 8-dot groups: columns 0-8 and 247-255, a few in between.
EDGE_XS = [0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 15, 16, 17, 100, 247, 248, 249, 250, 251, 252, 253, 254, 255]


def _sprite_table(rng):
    """64 sprites crowded onto a band of lines (so lines have 8 and more),
    at X positions near the edges, with random flips, priorities and
    palettes; sprite 0 at the left edge half the time."""
    band = rng.randrange(0, 200)
    table = bytearray()
    for i in range(64):
        y = band + rng.randrange(24) if rng.random() < 0.9 else _byte(rng)
        x = rng.choice(EDGE_XS) if rng.random() < 0.7 else _byte(rng)
        if i == 0 and rng.random() < 0.5:
            x = rng.randrange(9)
        table += bytes([y & 0xFF, _byte(rng), _byte(rng) & 0xE3, x])
    return bytes(table)


def cartridge(seed, sprites=False):
    """A random program for a random board: setup, then a loop of register
    traffic with delays between, an NMI handler with more of it, an IRQ
    handler that acknowledges the board. With `sprites`, the table that the
    setup copies to sprite memory is a crowd of sprites near the line edges,
    and PPUMASK starts with a random left-8 clip."""
    rng = random.Random(seed)
    mapper = rng.choice(sorted(BOARDS))
    nmi_on = rng.random() < 0.6
    lines = ["reset:", "SEI", "LDX #$FF", "TXS"]
    # Palette, some nametable bytes, sprites from a table by DMA.
    lines += ["LDA #$3F", "STA $2006", "LDA #$00", "STA $2006", "LDX #0",
              "pal: LDA table,X", "STA $2007", "INX", "CPX #32", "BNE pal"]
    lines += ["LDA #$20", "STA $2006", "LDA #$00", "STA $2006", "LDY #8", "LDX #0",
              "nt: LDA table,X", "STA $2007", "INX", "BNE nt", "DEY", "BNE nt"]
    lines += ["LDA #0", "STA $2003", f"LDA #${0xF0 if sprites else 0xE1:02X}", "STA $4014"]
    mask = rng.choice([0x18, 0x1A, 0x1C, 0x1E]) if sprites else 0x1E
    lines += [f"LDA #${0x80 if nmi_on else 0:02X}", "STA $2000", f"LDA #${mask:02X}", "STA $2001"]
    lines += ["main:"]
    for _ in range(rng.randrange(20, 60)):
        lines += _action(rng, mapper, nmi_on)
    lines += ["JMP main", "nmi:", "PHA", "TXA", "PHA"]
    for _ in range(rng.randrange(0, 6)):
        action = _action(rng, mapper, nmi_on)
        if not any(a.startswith("w") for a in action):
            lines += action
    lines += ["PLA", "TAX", "PLA", "RTI", "irq:", "PHA"]
    if mapper == 4:
        lines += ["STA $E000", "STA $E001"]
    elif mapper == 40:
        lines += ["STA $8000", "STA $A000"]
    lines += ["PLA", "RTI", ".org $F000", "table:"]
    table = _sprite_table(rng) if sprites else bytes(_byte(rng) for _ in range(256))
    lines += [".byte " + ",".join(str(b) for b in table[i:i + 16]) for i in range(0, 256, 16)]
    code, labels = assemble("\n".join(lines), 0xE000)
    bank = bytearray(0x2000)
    bank[:len(code)] = code
    for where, label in ((0x1FFA, "nmi"), (0x1FFC, "reset"), (0x1FFE, "irq")):
        bank[where:where + 2] = labels[label].to_bytes(2, "little")
    prg_banks, chr_banks = BOARDS[mapper]
    chr = bytes(_byte(rng) for _ in range(0x2000 * chr_banks))
    vertical = rng.random() < 0.5
    return ines(bytes(bank) * prg_banks, chr, mapper=mapper, vertical=vertical), mapper


def side_by_side(make_nes, image, steps, sync_every=1):
    """The APU may lag behind the CPU between the points where something
    could see it: comparing it only every `sync_every` steps lets it lag as
    it does in runFrame, so a missed catch-up shows as a difference."""
    fast = make_nes(image, "fast.nes")
    literal = make_nes(image, "literal.nes")
    return t.differential(fast, literal, steps, sync_every)


@pytest.mark.parametrize("seed", range(24))
def test_random_programs_agree_with_the_literal_models(make_nes, seed):
    image, mapper = cartridge(seed)
    steps, frames, difference = side_by_side(make_nes, image, 60_000, [1, 7, 100, 10**9][seed % 4])
    assert difference == "", f"seed {seed} (mapper {mapper}), step {steps}, frame {frames}: {difference}"
    assert frames >= 1


@pytest.mark.parametrize("seed", range(100, 124))
def test_sprite_crowds_at_the_line_edges_agree_with_the_literal_models(make_nes, seed):
    """Sprites at X 0-8 and 247-255, eight and more per line, flipped, behind
    the background, 8x16 when PPUCTRL says so, with the left-8 clips: their
    pixels, counters and sprite-0 hits, with runs ending at any dot."""
    image, mapper = cartridge(seed, sprites=True)
    steps, frames, difference = side_by_side(make_nes, image, 60_000, [1, 3, 100, 10**9][seed % 4])
    assert difference == "", f"seed {seed} (mapper {mapper}), step {steps}, frame {frames}: {difference}"
    assert frames >= 1


def test_the_comparison_sees_one_changed_pixel_and_one_changed_register(make_nes):
    """The checker itself: units that differ in one byte are reported, by name."""
    image, _ = cartridge(0)
    fast = make_nes(image, "fast.nes")
    literal = make_nes(image, "literal.nes")
    assert t.firstDifference(fast, literal) == ""
    fast.getImg()[100, 7, 1] ^= 1
    assert t.firstDifference(fast, literal, picture=False) == ""
    assert t.firstDifference(fast, literal).startswith(f"ppu.frameBuffer[{(100 * 256 + 7) * 3 + 1}]")
    fast.getImg()[100, 7, 1] ^= 1
    t.ppu(literal).v = 0x1234
    assert t.firstDifference(fast, literal).startswith("ppu.v: 0 (fast) != 4660 (literal)")


SHARED = [
    "cpu/nestest/nestest.nes",
    "ppu/sprite_hit_tests_2005.10.05/09.timing_basics.nes",
    "ppu/vbl_nmi_timing/2.vbl_timing.nes",
    "mapper/mmc3_test_2/rom_singles/4-scanline_timing.nes",
    "apu/blargg_apu_2005.07.30/04.clock_jitter.nes",
    "apu/apu_test/rom_singles/7-dmc_basics.nes",
    "mapper/mmc3_test_2/rom_singles/1-clocking.nes",
]


@pytest.mark.parametrize("relative", SHARED)
def test_shared_roms_agree_with_the_literal_models(make_nes, relative):
    image = rom_path(relative).read_bytes()
    steps, frames, difference = side_by_side(make_nes, image, 60_000, 1000)
    assert difference == "", f"{relative}, step {steps}, frame {frames}: {difference}"
