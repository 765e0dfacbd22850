"""Boards whose pattern memory follows the PPU's own fetches, MMC2 (9) and
MMC4 (10), and the Sunsoft-4 (68), whose nametables can come from CHR ROM.
The bank sweeps walk every register through its range and copy what shows
in each window to RAM; the picture tests draw rows with tiles $FD and $FE
in the middle and work out, from the documented latch rules, which bank
every later tile of the line is drawn from."""
from __future__ import annotations

import random

import pytest

import _quarnel_testing as t
from board_checks import PASSES, results, sweep
from nesbuild import assemble, blob, ines
from test_boards_regional import NAMCO_CHR_PROBES, Case, chr4, windows16

KIB = 1024


# -- bank sweeps ------------------------------------------------------------

def mmc2():
    """PRG bank 0-15 at $8000, the last three 8 KiB fixed; the $FE registers
    show (the latches start there and no rendering moves them), the $FD
    registers are written too and must not show."""
    steps = []
    for n in range(16):
        fe0, fe1, fd0, fd1 = (n * 5 + 3) & 31, (31 - n * 3) & 31, n, 31 - n
        writes = [(0xA000 + n * 0x111, n | 0xF0), (0xB000, fd0 | 0xE0), (0xC000 + n, fe0 | 0xE0),
                  (0xD000, fd1), (0xE000 + n * 0x10, fe1 | 0x20)]
        steps.append((writes, (n * 8, 104, 112, 120), chr4(fe0, fe1)))
    return Case(9, 128, 128, steps)


def mmc4():
    steps = []
    for n in range(8):
        fe0, fe1 = (n * 9 + 1) & 31, (n * 7 + 30) & 31
        writes = [(0xA000 + n * 0x123, n | 0xF0), (0xB000, 31 - n), (0xC000, fe0 | 0xE0), (0xD000, n),
                  (0xE000 + n, fe1)]
        steps.append((writes, windows16(n, 7), chr4(fe0, fe1)))
    return Case(10, 128, 128, steps)


def sunsoft4():
    """Four 2 KiB CHR banks through eight bits, the 16 KiB PRG bank through
    four (bit 4 is the RAM enable)."""
    steps = []
    for n in range(16):
        banks = [(n * 17 + r * 61) & 0xFF for r in range(4)]
        writes = [(0x8000 + r * 0x1000 + n, banks[r]) for r in range(4)] + [(0xF000 + n * 0x10, n | 0x10)]
        chr_kibs = (banks[0] * 2 + 1, banks[1] * 2 + 1, banks[2] * 2, banks[2] * 2 + 1, banks[3] * 2, banks[3] * 2 + 1)
        steps.append((writes, windows16(n, 15), chr_kibs))
    return Case(68, 256, 512, steps, NAMCO_CHR_PROBES)


CASES = {"mmc2": mmc2, "mmc4": mmc4, "sunsoft4": sunsoft4}


@pytest.fixture(params=sorted(CASES))
def case(request):
    return CASES[request.param]()


def test_each_window_shows_the_documented_bank(make_nes, case):
    nes = sweep(make_nes, case, 3)
    assert nes.cpuMem()[PASSES] > 0
    assert results(nes, case) == case.expected()


def test_600_frames_of_bank_switching(make_nes, case):
    nes = sweep(make_nes, case, 600)
    assert results(nes, case) == case.expected()


# -- the latch picture -------------------------------------------------------

PALETTE = [0x0F, 0x16, 0x2A, 0x30]
FD_COLUMN, FE_COLUMN = 10, 21
CHR_REGISTERS = {0xB000: 3, 0xC000: 7, 0xD000: 12, 0xE000: 29}  # $FD/$0000, $FE/$0000, $FD/$1000, $FE/$1000


def nametable():
    """30 rows of tiles: $FD at column 10 and $FE at column 21, tiles other
    than those elsewhere, different on every row."""
    tiles = bytearray()
    for row in range(30):
        for column in range(32):
            tile = (column * 7 + row * 13) % 0xF0
            tiles.append({FD_COLUMN: 0xFD, FE_COLUMN: 0xFE}.get(column, tile))
    return bytes(tiles)


def latch_cartridge(mapper, table, extra=""):
    """Banks from CHR_REGISTERS, palette 0, the nametable at $2000 (vertical
    mirroring: $2400 stays blank), background from pattern table `table`;
    then `extra` runs in a loop."""
    names = nametable()
    cells = names + bytes(64)  # attribute bytes: palette 0 everywhere
    source = ["reset: SEI", "LDX #$FF", "TXS", "LDA #0", "STA $2000", "STA $2001",
              "vb1: BIT $2002", "BPL vb1", "vb2: BIT $2002", "BPL vb2"]
    source += [line for address, bank in CHR_REGISTERS.items() for line in (f"LDA #{bank}", f"STA ${address:04X}")]
    source += ["LDA #$3F", "STA $2006", "LDA #0", "STA $2006"]
    source += [line for colour in PALETTE for line in (f"LDA #${colour:02X}", "STA $2007")]
    source += ["LDA #$20", "STA $2006", "LDA #0", "STA $2006", "LDA #<names", "STA $00", "LDA #>names", "STA $01",
               "LDX #4", "LDY #0", "nt: LDA ($00),Y", "STA $2007", "INY", "BNE nt", "INC $01", "DEX", "BNE nt",
               "LDA #0", "STA $2005", "STA $2005", f"LDA #${table << 4:02X}", "STA $2000", "LDA #$0A", "STA $2001",
               "main:", extra, "JMP main", "nmi: irq: RTI", ".org $F400", "names:"]
    source += [".byte " + ",".join(str(b) for b in cells[i:i + 32]) for i in range(0, len(cells), 32)]
    code, labels = assemble("\n".join(source), 0xE000)
    prg = bytearray(blob(128 * KIB, 3))
    prg[-0x2000:-0x2000 + len(code)] = code
    for where, label in ((-6, "nmi"), (-4, "reset"), (-2, "irq")):
        prg[len(prg) + where:len(prg) + where + 2] = labels[label].to_bytes(2, "little")
    chr = blob(128 * KIB, 11)
    return ines(bytes(prg), chr, mapper=mapper, vertical=True), chr, names


def expected_picture(mapper, table, chr, names, moves=True):
    """Palette bytes of the 240 lines: each line's tiles in order, the half's
    latch moving after a $FD or $FE tile is fetched (on the MMC2's $0000
    half only at the tile's first row, the exact addresses $0FD8/$0FE8)."""
    fd_bank = CHR_REGISTERS[0xB000 if table == 0 else 0xD000]
    fe_bank = CHR_REGISTERS[0xC000 if table == 0 else 0xE000]
    latch = 0xFE
    out = bytearray()
    for y in range(240):
        fine = y % 8
        for column in range(32):
            tile = names[(y // 8) * 32 + column]
            base = (fd_bank if latch == 0xFD else fe_bank) * 0x1000 + tile * 16 + fine
            low, high = chr[base], chr[base + 8]
            for bit in range(7, -1, -1):
                out.append(PALETTE[(low >> bit & 1) | (high >> bit & 1) << 1])
            if moves and tile in (0xFD, 0xFE) and (mapper == 10 or table == 1 or fine == 0):
                latch = tile
    return bytes(out)


@pytest.mark.parametrize("mapper", [9, 10])
@pytest.mark.parametrize("table", [0, 1])
def test_latch_switches_the_bank_for_the_tiles_after_fd_and_fe(make_nes, mapper, table):
    image, chr, names = latch_cartridge(mapper, table)
    nes = make_nes(image)
    for _ in range(4):
        nes.runFrame()
    picture = bytes(t.ppu(nes).colorCache)
    expected = expected_picture(mapper, table, chr, names)
    assert picture == expected
    # The scene shows the switch: without the latch moving it would differ.
    assert expected != expected_picture(mapper, table, chr, names, moves=False)


def test_mmc2_latch_moves_mid_line_and_is_restored_mid_frame(make_nes):
    image, _, _ = latch_cartridge(9, 1)
    a = make_nes(image, "a.nes")
    for _ in range(3):  # the program sets the scene up in the first frames
        a.runFrame()
    t.runUntil(a, 120, 120)  # between the $FD and $FE tiles: the $FD bank shows
    assert t.rom(a).mapper.latch1FE == 0
    snap = a.snapshot()
    t.runUntil(a, 121, 10)  # after the $FE tile
    assert t.rom(a).mapper.latch1FE == 1
    expected = []
    for _ in range(3):
        a.runFrame()
        expected.append((bytes(t.ppu(a).colorCache), bytes(a.cpuMem()), bytes(a.ppuMem())))
    b = make_nes(image, "b.nes")
    b.runFrame()
    b.restore(snap)
    assert t.rom(b).mapper.latch1FE == 0
    got = []
    for _ in range(3):
        b.runFrame()
        got.append((bytes(t.ppu(b).colorCache), bytes(b.cpuMem()), bytes(b.ppuMem())))
    assert got == expected


def test_latches_survive_a_slot_round_trip(make_nes):
    image, _, _ = latch_cartridge(10, 1)
    nes = make_nes(image)
    for _ in range(3):
        nes.runFrame()
    t.runUntil(nes, 60, 120)
    nes.saveState(2)
    board = t.rom(nes).mapper
    registers = {name: getattr(board, name.split(".", 1)[1]) for name in board.fields}
    vram = bytes(nes.ppuMem())
    assert registers["mmc4.latch1FE"] == 0
    for _ in range(2):
        nes.runFrame()
    assert nes.loadState(2) is True
    assert {name: getattr(board, name.split(".", 1)[1]) for name in board.fields} == registers
    assert bytes(nes.ppuMem()) == vram


@pytest.mark.parametrize("mapper", [9, 10])
def test_mirroring_register(make_nes, mapper):
    """$F000 bit 0: vertical ($2800 is $2000) or horizontal ($2400 is $2000);
    a byte written through one name reads back through the other."""
    lines = ["reset: SEI", "LDX #$FF", "TXS"]
    out = 0x300
    for value, alias in ((0, 0x28), (1, 0x24), (0xFE, 0x28), (0x03, 0x24)):
        lines += [f"LDA #${value:02X}", "STA $F000", "BIT $2002", "LDA #$20", "STA $2006", "LDA #$05", "STA $2006",
                  f"LDA #${value ^ 0x5A:02X}", "STA $2007", "BIT $2002", f"LDA #${alias:02X}", "STA $2006",
                  "LDA #$05", "STA $2006", "LDA $2007", "LDA $2007", f"STA ${out:04X}"]
        out += 1
    lines += ["done: JMP done", "nmi: irq: RTI"]
    code, labels = assemble("\n".join(lines), 0xE000)
    prg = bytearray(128 * KIB)
    prg[-0x2000:-0x2000 + len(code)] = code
    prg[-4:-2] = labels["reset"].to_bytes(2, "little")
    nes = make_nes(ines(bytes(prg), blob(128 * KIB, 1), mapper=mapper))
    nes.runFrame()
    assert bytes(nes.cpuMem()[0x300:0x304]) == bytes(v ^ 0x5A for v in (0, 1, 0xFE, 0x03))
    assert t.ppu(nes).mirroring == 0  # horizontal, as the last write left it


# -- literal and fast PPU agree on latch pictures ------------------------------

def busy_latch_cartridge(seed, mapper):
    """A nametable dense in tiles $FD and $FE, sprites with them (8x8 or
    8x16, either pattern table), and a loop writing the bank registers and
    the scroll at random points of the frame."""
    rng = random.Random(seed)
    tiles = bytes(rng.choice([0xFD, 0xFE, 0xFD, 0xFE, rng.randrange(256)]) for _ in range(256))
    sprites = bytearray()
    for _ in range(64):
        sprites += bytes([rng.randrange(40, 200), rng.choice([0xFD, 0xFE, 0xFC, 0xFF, rng.randrange(256)]),
                          rng.randrange(256) & 0xE3, rng.randrange(256)])
    ctrl = rng.choice([0x00, 0x08, 0x10, 0x18, 0x20, 0x30]) | 0x80
    lines = ["reset: SEI", "LDX #$FF", "TXS", "vb: BIT $2002", "BPL vb", "LDA #$3F", "STA $2006", "LDA #0",
             "STA $2006", "LDX #0", "pal: LDA tiles,X", "STA $2007", "INX", "CPX #32", "BNE pal",
             "LDA #$20", "STA $2006", "LDA #0", "STA $2006", "LDY #8", "LDX #0",
             "nt: LDA tiles,X", "STA $2007", "INX", "BNE nt", "DEY", "BNE nt",
             "LDA #0", "STA $2003", "LDA #$F1", "STA $4014",
             f"LDA #${ctrl:02X}", "STA $2000", "LDA #$1E", "STA $2001", "main:"]
    for _ in range(40):
        kind = rng.randrange(4)
        if kind == 0:
            register = rng.choice([0xA000, 0xB000, 0xC000, 0xD000, 0xE000, 0xF000])
            lines += [f"LDA #${rng.randrange(256):02X}", f"STA ${register:04X}"]
        elif kind == 1:
            lines += [f"LDA #${rng.randrange(256):02X}", "STA $2005"]
        else:
            lines += [f"LDX #{rng.randrange(1, 60)}", f"d{len(lines)}: DEX", f"BNE d{len(lines)}"]
    lines += ["JMP main", "nmi: RTI", "irq: RTI", ".org $F000", "tiles:"]
    lines += [".byte " + ",".join(str(b) for b in tiles[i:i + 32]) for i in range(0, 256, 32)]
    lines += [".org $F100"] + [".byte " + ",".join(str(b) for b in sprites[i:i + 32]) for i in range(0, 256, 32)]
    code, labels = assemble("\n".join(lines), 0xE000)
    bank = bytearray(0x2000)
    bank[:len(code)] = code
    for where, label in ((0x1FFA, "nmi"), (0x1FFC, "reset"), (0x1FFE, "irq")):
        bank[where:where + 2] = labels[label].to_bytes(2, "little")
    return ines(bytes(bank) * 16, blob(128 * KIB, seed), mapper=mapper, vertical=rng.random() < 0.5)


@pytest.mark.parametrize("mapper", [9, 10])
@pytest.mark.parametrize("seed", range(3))
def test_latch_pictures_agree_with_the_literal_ppu(make_nes, mapper, seed):
    image = busy_latch_cartridge(seed, mapper)
    fast = make_nes(image, "fast.nes")
    literal = make_nes(image, "literal.nes")
    steps, frames, difference = t.differential(fast, literal, 60_000, [1, 7, 100][seed])
    assert difference == "", f"seed {seed} (mapper {mapper}), step {steps}, frame {frames}: {difference}"
    assert frames >= 2


# -- Sunsoft-4 nametables ------------------------------------------------------

def sunsoft4_nametable_program(steps):
    """Each step: writes, then the bytes at $2005, $2405, $2805 and $2C05
    read through PPUDATA into RAM."""
    lines = ["reset: SEI", "LDX #$FF", "TXS"]
    out = 0x300
    for writes in steps:
        for address, value in writes:
            lines += [f"LDA #${value:02X}", f"STA ${address:04X}"]
        for high in (0x20, 0x24, 0x28, 0x2C):
            lines += ["BIT $2002", f"LDA #${high:02X}", "STA $2006", "LDA #$05", "STA $2006", "LDA $2007",
                      "LDA $2007", f"STA ${out:04X}"]
            out += 1
    lines += ["done: JMP done", "nmi: irq: RTI"]
    code, labels = assemble("\n".join(lines), 0xC000)
    prg = bytearray(64 * KIB)
    prg[-0x4000:-0x4000 + len(code)] = code
    prg[-4:-2] = labels["reset"].to_bytes(2, "little")
    return bytes(prg)


def ppu_write(address, value):
    return [(0x2006, address >> 8), (0x2006, address & 0xFF), (0x2007, value)]


LAYOUTS = {0: (0, 1, 0, 1), 1: (0, 0, 1, 1), 2: (0, 0, 0, 0), 3: (1, 1, 1, 1)}  # page of each nametable


def test_sunsoft4_nametables_from_ram_and_from_chr_rom(make_nes):
    """Pages A and B hold $A1/$B2 at offset 5 (written under vertical
    mirroring); every mirroring shows them, in RAM mode and from CHR ROM
    (banks $80 | register), and the RAM comes back unchanged after a write
    while the ROM showed."""
    chr = blob(256 * KIB, 7)
    ram = ppu_write(0x2005, 0xA1) + ppu_write(0x2405, 0xB2)
    steps, expected = [[(0xE000, 0)] + ram], [(0xA1, 0xB2, 0xA1, 0xB2)]
    rom_banks = (0x05, 0x7E)
    steps.append([(0xC000, rom_banks[0] | 0x80), (0xD000, rom_banks[1])])
    expected.append((0xA1, 0xB2, 0xA1, 0xB2))
    for mode in range(4):
        pages_ram = tuple((0xA1, 0xB2)[p] for p in LAYOUTS[mode])
        pages_rom = tuple(chr[(0x80 | rom_banks[p]) * KIB + 5] for p in LAYOUTS[mode])
        steps.append([(0xE000, mode)])
        expected.append(pages_ram)
        steps.append([(0xE000, mode | 0x10)] + ppu_write(0x2005, 0x77))  # the ROM takes no write
        expected.append(pages_rom)
    steps.append([(0xE000, 1)])
    expected.append(tuple((0xA1, 0xB2)[p] for p in LAYOUTS[1]))
    nes = make_nes(ines(sunsoft4_nametable_program(steps), chr, mapper=68, vertical=True))
    nes.runFrame()
    got = bytes(nes.cpuMem()[0x300:0x300 + 4 * len(steps)])
    assert got == bytes(b for step in expected for b in step)


def test_sunsoft4_prg_ram_enable(make_nes):
    """$F000 bit 4 clear: writes to $6000-$7FFF store nothing; set: they do."""
    steps = [[(0xF000, 0x10), (0x6000, 0x11), (0x7FFF, 0x22)], [(0xF000, 0x00), (0x6000, 0x33), (0x7FFF, 0x44)],
             [(0xF000, 0x10), (0x6001, 0x55)]]
    lines = ["reset: SEI", "LDX #$FF", "TXS"]
    for n, writes in enumerate(steps):
        lines += [line for address, value in writes for line in (f"LDA #${value:02X}", f"STA ${address:04X}")]
        lines += [f"LDA ${a:04X}" + f"\nSTA ${0x300 + 3 * n + i:04X}" for i, a in enumerate((0x6000, 0x6001, 0x7FFF))]
    lines += ["done: JMP done", "nmi: irq: RTI"]
    code, labels = assemble("\n".join(lines), 0xC000)
    prg = bytearray(32 * KIB)
    prg[-0x4000:-0x4000 + len(code)] = code
    prg[-4:-2] = labels["reset"].to_bytes(2, "little")
    nes = make_nes(ines(bytes(prg), blob(32 * KIB, 2), mapper=68))
    nes.runFrame()
    assert bytes(nes.cpuMem()[0x300:0x309]) == bytes([0x11, 0, 0x22, 0x11, 0, 0x22, 0x11, 0x55, 0x22])


def test_sunsoft4_rom_nametables_survive_a_snapshot(make_nes):
    """Mid-frame in ROM mode: a snapshot brings back the RAM put aside, so
    leaving ROM mode afterwards shows the same pages either way."""
    chr = blob(256 * KIB, 5)
    steps = [[(0xE000, 0)] + ppu_write(0x2005, 0xA1) + ppu_write(0x2405, 0xB2) + [(0xE000, 0x10)],
             [(0xE000, 0x01)]]
    image = ines(sunsoft4_nametable_program(steps), chr, mapper=68, vertical=True)
    a = make_nes(image, "a.nes")
    while t.rom(a).mapper.romNametables == 0:
        t.step(a)
    snap = a.snapshot()
    a.runFrame()
    expected = bytes(a.cpuMem()[0x300:0x308])
    assert expected[4:] == bytes([0xA1, 0xA1, 0xB2, 0xB2])
    b = make_nes(image, "b.nes")
    b.runFrame()
    b.restore(snap)
    b.runFrame()
    assert bytes(b.cpuMem()[0x300:0x308]) == expected
