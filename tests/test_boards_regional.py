"""Boards of Japanese and unlicensed cartridges: Konami VRC1 (75), Jaleco
87 and JF-11/14 (140), Bandai 152, Sunsoft-1 (184), Action 52 (228) and the
Namco 108 variants 118 (88, 154) and 3425 (95), and Taito TC0190 (33).
Each test cartridge's program walks a board's registers through their
range and copies what then shows in each 8 KiB PRG window and at both ends
of pattern memory to RAM; the test works out the same bytes from the
documented banking."""
from __future__ import annotations

import pytest

import _quarnel_testing as t
from board_checks import (
    PASSES,
    replay_after_restore,
    results,
    sweep,
    sweep_image,
    sweep_slot_round_trip,
    sweep_source,
)
from nesbuild import assemble, blob, ines

KIB = 1024
PRG_PROBES = (0x8405, 0xA405, 0xC405, 0xE405)  # one byte of each 8 KiB window
CHR_PROBES = (0x0405, 0x1C05)  # one byte of the first and the last 1 KiB of pattern memory


class Case:
    """A board's test cartridge: sizes, and the steps of its program, each
    (register writes, the PRG KiB shown in each 8 KiB window, the CHR KiB
    of the 1 KiB slice holding each of `chr_probes`)."""

    def __init__(self, mapper, prg_kib, chr_kib, steps, chr_probes=CHR_PROBES):
        self.mapper, self.prg_kib, self.chr_kib, self.steps = mapper, prg_kib, chr_kib, steps
        self.chr_probes = chr_probes
        self.prg = bytearray(blob(prg_kib * KIB, 5))
        self.chr = blob(chr_kib * KIB, 9)

    def source(self):
        return sweep_source(self.steps, PRG_PROBES, self.chr_probes)

    def image(self):
        return sweep_image(self.source(), self.prg, self.chr, self.mapper)

    def expected(self):
        out = []
        for _, prg_kibs, chr_kibs in self.steps:
            for kib, address in zip(prg_kibs, PRG_PROBES):
                out.append(self.prg[(kib % self.prg_kib) * KIB + (address & 0x1FFF)])
            for kib, address in zip(chr_kibs, self.chr_probes, strict=True):
                out.append(self.chr[(kib % self.chr_kib) * KIB + (address & 0x3FF)])
        return bytes(out)


def windows16(low, high):
    """The 8 KiB windows' KiB for 16 KiB banks `low` at $8000 and `high` at $C000."""
    return (low * 16, low * 16 + 8, high * 16, high * 16 + 8)


def chr4(low, high):
    """The probed 1 KiB slices for 4 KiB CHR banks at $0000 and $1000."""
    return (low * 4 + 1, high * 4 + 3)


def chr8(bank):
    return (bank * 8 + 1, bank * 8 + 7)


def vrc1():
    steps = []
    for n in range(16):
        spread = n * 0x111  # any address of each register's 4 KiB
        writes = [(0x8000 + spread, n | 0xF0), (0xA000 + spread, (15 - n) | 0xE0), (0xC000 + spread, (n + 5) & 15),
                  (0x9000 + spread, n & 7 | 0xF8), (0xE000 + spread, n | 0xF0), (0xF000 + spread, 15 - n),
                  (0xB000, 0x0F), (0xD000, 0x0F)]  # not decoded
        chr_low, chr_high = n | (n >> 1 & 1) << 4, (15 - n) | (n >> 2 & 1) << 4
        steps.append((writes, (n * 8, (15 - n) * 8, ((n + 5) & 15) * 8, 120), chr4(chr_low, chr_high)))
    return Case(75, 128, 128, steps)


def jaleco87():
    steps = []
    for n in range(8):
        value = n & 3
        writes = [(0x6000 + n * 0x3FF, value | (0xFC if n >= 4 else 0))]
        steps.append((writes, (0, 8, 16, 24), chr8((value & 1) << 1 | value >> 1)))
    return Case(87, 32, 32, steps)


def jf11():
    steps = []
    for n in range(16):
        prg, chr_bank = n >> 2, (n * 5) & 15
        writes = [(0x6000 + n * 0x1FF, prg << 4 | chr_bank | (0xC0 if n & 1 else 0))]
        steps.append((writes, windows16(prg * 2, prg * 2 + 1), chr8(chr_bank)))
    return Case(140, 128, 128, steps)


def bandai152():
    steps = []
    for n in range(16):
        prg, chr_bank = n & 7, 15 - n
        writes = [(0x8000 + n * 0x7FF, (n >> 3) << 7 | prg << 4 | chr_bank)]
        steps.append((writes, windows16(prg, 7), chr8(chr_bank)))
    return Case(152, 128, 128, steps)


def sunsoft1():
    steps = []
    for n in range(16):
        low, high = n & 7, (n * 3) & 7
        writes = [(0x6000 + n * 0x1FF, high << 4 | low | (0x88 if n & 1 else 0))]
        steps.append((writes, (0, 8, 16, 24), chr4(low, high | 4)))
    return Case(184, 32, 32, steps)


def action52():
    """Action 52's three 512 KiB chips (0, 1 and 3, in that order), 512 KiB
    of CHR. Chip 2, which drives nothing, has a test of its own: the
    program cannot run from it."""
    steps = []
    for n in range(16):
        chip, bank, sixteen, nibble, data = (0, 1, 3)[n % 3], (n * 7) & 31, n >> 2 & 1, n, (n * 3) & 3
        address = 0x8000 | (n >> 3) << 13 | chip << 11 | bank << 6 | sixteen << 5 | nibble
        low, high = (bank, bank) if sixteen else (bank & 30, bank | 1)
        first = (2 if chip == 3 else chip) * 32
        steps.append(([(address, data | 0xFC)], windows16(first + low, first + high), chr8(nibble << 2 | data)))
    return Case(228, 1536, 512, steps)


NAMCO_CHR_PROBES = (0x0405, 0x0C05, 0x1005, 0x1405, 0x1805, 0x1C05)  # one byte of each CHR window


def namco(mapper, chr_kib, chr_a16):
    """The Namco 108's eight bank registers, each through every bit; with
    `chr_a16`, the 1 KiB banks come from the second 64 KiB of CHR."""
    steps = []
    for n in range(8):
        values = [((n * 9) + r * 7) & 0x3F | (0xC0 if n & 1 else 0) for r in range(8)]
        writes = []
        for r, value in enumerate(values):
            writes += [(0x8000 + (n & 1) * 0x1FFE, r | 0x38), (0x8001 + (n & 1) * 0x1FFE, value)]
        writes += [(0xA001, 0x05), (0xC000, 0x06)]  # not the bank registers
        chr_kibs = [(values[0] & 0x3E) + 1, (values[1] & 0x3E) + 1]
        chr_kibs += [values[r] & 0x3F | (0x40 if chr_a16 else 0) for r in range(2, 6)]
        steps.append((writes, ((values[6] & 15) * 8, (values[7] & 15) * 8, 112, 120), tuple(chr_kibs)))
    return Case(mapper, 128, chr_kib, steps, NAMCO_CHR_PROBES)


def tc0190():
    """The PRG banks through six bits, the CHR banks through eight, the 2 KiB
    ones numbered in 2 KiB units."""
    steps = []
    for n in range(8):
        values = [(n * 37 + r * 53) & 0xFF for r in range(8)]  # $8000-$8003, $A000-$A003
        spread = (n & 1) * 0x1FFC  # A13, A1 and A0 decode the registers
        writes = [((0xA000 if r >= 4 else 0x8000) + spread + (r & 3), value) for r, value in enumerate(values)]
        writes += [(0xC000, 0x3F), (0xE003, 0x3F)]  # not decoded
        prg = ((values[0] & 0x3F) * 8, (values[1] & 0x3F) * 8, 496, 504)
        steps.append((writes, prg, (values[2] * 2 + 1, values[3] * 2 + 1, *values[4:])))
    return Case(33, 512, 256, steps, NAMCO_CHR_PROBES)


CASES = {
    "vrc1": vrc1,
    "jaleco87": jaleco87,
    "jf11": jf11,
    "bandai152": bandai152,
    "sunsoft1": sunsoft1,
    "action52": action52,
    "namco118": lambda: namco(88, 128, True),
    "namco118_one_screen": lambda: namco(154, 128, True),
    "namco3425": lambda: namco(95, 32, False),
    "tc0190": tc0190,
}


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
    passes_before = nes.cpuMem()[PASSES]
    nes.runFrame()
    assert nes.cpuMem()[PASSES] != passes_before  # still going round


def test_snapshot_mid_frame_replays_the_same_frames(make_nes, case):
    expected, got = replay_after_restore(make_nes, case.image())
    assert got == expected


def test_slot_round_trip_puts_the_banks_back(make_nes, case):
    saved, loaded, after = sweep_slot_round_trip(make_nes, case)
    assert loaded == saved
    assert after == case.expected()


@pytest.mark.parametrize("name", ["jaleco87", "jf11", "sunsoft1"])
def test_register_at_6000_takes_the_place_of_prg_ram(make_nes, name):
    nes = make_nes(CASES[name]().image())
    nes.runFrame()
    assert nes.cpuMem()[PASSES] > 0
    assert bytes(nes.cpuMem()[0x6000:0x8000]) == bytes(0x2000)  # the writes stored nothing


@pytest.mark.parametrize("prg_kib, chip, first_kib", [
    (1536, 2, None),   # Action 52 has no chip 2: an undriven bus, read as $FF here
    (1536, 3, 1024),   # its chip 3 is the image's third 512 KiB
    (2048, 2, 1024),   # a full image has all four
    (2048, 3, 1536),
])
def test_action52_chip_select(make_nes, prg_kib, chip, first_kib):
    case = action52()
    case.prg = bytearray(blob(prg_kib * KIB, 5))
    nes = make_nes(case.image())
    t.cpu(nes).busWrite(0x8000 | chip << 11 | 5 << 6, 0)  # bank 5 (and 4), 32 KiB mode
    shown = bytes(nes.cpuMem()[0x8000:0x10000])
    if first_kib is None:
        assert shown == b"\xff" * 0x8000
    else:
        assert shown == bytes(case.prg[(first_kib + 64) * KIB:(first_kib + 96) * KIB])


# --- Nametables ------------------------------------------------------------------


def nametable_probe(register_writes):
    """Writes $A5 through $2000 + $0105 and reads it back at all four
    screens and the cell of each; results at $0300-$0303."""
    lines = ["reset: SEI", "LDX #$FF", "TXS"]
    for address, value in register_writes:
        lines += [f"LDA #${value:02X}", f"STA ${address:04X}"]
    for high in (0x20, 0x24, 0x28, 0x2C):
        lines += [f"LDA #${high:02X}", "STA $2006", "LDA #$05", "STA $2006", "LDA #$00", "STA $2007"]
    lines += ["LDA #$21", "STA $2006", "LDA #$05", "STA $2006", "LDA #$A5", "STA $2007"]
    for n, high in enumerate((0x21, 0x25, 0x29, 0x2D)):
        lines += [f"LDA #${high:02X}", "STA $2006", "LDA #$05", "STA $2006", "LDA $2007", "LDA $2007",
                  f"STA ${0x300 + n:04X}"]
    lines += ["loop: JMP loop", "nmi: irq: RTI"]
    return "\n".join(lines)


HORIZONTAL, VERTICAL = [0xA5, 0xA5, 0, 0], [0xA5, 0, 0xA5, 0]


@pytest.mark.parametrize("mapper, writes, vertical, mirroring, screens", [
    (75, [], False, 0, HORIZONTAL),                   # the header's, until $9000 is written
    (75, [], True, 1, VERTICAL),
    (75, [(0x9000, 0x01)], True, 0, HORIZONTAL),
    (75, [(0x9FFF, 0xFE)], False, 1, VERTICAL),       # bit 0 alone
    (75, [(0x8000, 0x01), (0xA000, 0x01)], True, 1, VERTICAL),  # only $9000-$9FFF
    (228, [], False, 0, HORIZONTAL),
    (228, [(0xA000, 0x00)], False, 0, HORIZONTAL),    # address bit 13
    (228, [(0x9FFF, 0xFF)], False, 1, VERTICAL),      # ... not the data
    (228, [(0xA000, 0x00), (0x8000, 0x00)], True, 1, VERTICAL),
    (152, [], True, 3, [0xA5] * 4),                   # one screen, the lower at power-on
    (152, [(0x8000, 0x80)], False, 4, [0xA5] * 4),
    (152, [(0x8000, 0x80), (0xFFFF, 0x7F)], False, 3, [0xA5] * 4),
    (33, [], False, 0, HORIZONTAL),                   # the header's, until $8000 is written
    (33, [(0x8000, 0x40)], True, 0, HORIZONTAL),
    (33, [(0x9FFC, 0xBF)], False, 1, VERTICAL),       # bit 6 alone
    (33, [(0x8001, 0x40), (0xA000, 0x40), (0xC000, 0x40)], True, 1, VERTICAL),  # only $8000
    (88, [], True, 1, VERTICAL),                      # wired on the board
    (88, [(0xE000, 0x40), (0x8000, 0x40)], False, 0, HORIZONTAL),
    (154, [], True, 3, [0xA5] * 4),
    (154, [(0xE000, 0x40)], False, 4, [0xA5] * 4),    # bit 6 of a write anywhere in $8000-$FFFF
    (154, [(0x8001, 0x40), (0xBFFF, 0xBF)], True, 3, [0xA5] * 4),
    (95, [], True, 3, [0xA5] * 4),                    # R0 and R1 start on the same page
    (95, [(0x8000, 0x00), (0x8001, 0x20)], False, 0, HORIZONTAL),
    (95, [(0x8000, 0x01), (0x8001, 0x20)], True, 0, HORIZONTAL),
    (95, [(0x8000, 0x00), (0x8001, 0x20), (0x8000, 0x01), (0x8001, 0x3F)], False, 3, [0xA5] * 4),
    (95, [(0x8000, 0x02), (0x8001, 0x20), (0x8000, 0x05), (0x8001, 0xFF)], False, 3, [0xA5] * 4),  # not R2-R5
])
def test_nametables(make_nes, mapper, writes, vertical, mirroring, screens):
    code, labels = assemble(nametable_probe(writes), 0xC000)
    prg = bytearray(0x20000)
    for end in range(0x4000, len(prg) + 1, 0x4000):
        prg[end - 0x4000:end - 0x4000 + len(code)] = code
        prg[end - 4:end - 2] = labels["reset"].to_bytes(2, "little")
    nes = make_nes(ines(bytes(prg), blob(0x8000, 1), mapper=mapper, vertical=vertical))
    nes.runFrame()
    assert t.ppu(nes).mirroring == mirroring
    assert list(nes.cpuMem()[0x300:0x304]) == screens
    if mirroring == 4:
        assert nes.ppuMem()[0x2505] == 0xA5 and nes.ppuMem()[0x2105] == 0  # the upper nametable's own cell


NAMCO3425_PAGES = """
reset: SEI
    LDX #$FF
    TXS
    LDA #$21             ; $A5 into page A at $2105 (every nametable shows page A)
    STA $2006
    LDA #$05
    STA $2006
    LDA #$A5
    STA $2007
    LDX #$20             ; R0 and R1 on page B: empty there; $5A into it
    JSR pages
    JSR read
    STA $0300
    LDA #$21
    STA $2006
    LDA #$05
    STA $2006
    LDA #$5A
    STA $2007
    LDX #$00             ; page A again: its byte kept
    JSR pages
    JSR read
    STA $0301
    LDA #$00             ; R0 (top) on page A, R1 (bottom) on page B
    STA $8000
    STA $8001
    LDA #$01
    STA $8000
    LDA #$20
    STA $8001
    JSR read
    STA $0302
    LDA #$29
    STA $2006
    LDA #$05
    STA $2006
    LDA $2007
    LDA $2007
    STA $0303
loop: JMP loop
pages: LDA #$00
    STA $8000
    STX $8001
    LDA #$01
    STA $8000
    STX $8001
    RTS
read: LDA #$21
    STA $2006
    LDA #$05
    STA $2006
    LDA $2007
    LDA $2007
    RTS
nmi: irq: RTI
"""


def test_namco3425_keeps_both_pages_of_nametable_ram(make_nes):
    code, labels = assemble(NAMCO3425_PAGES, 0xC000)
    prg = bytearray(0x8000)
    prg[0x4000:0x4000 + len(code)] = code
    prg[-4:-2] = labels["reset"].to_bytes(2, "little")
    nes = make_nes(ines(bytes(prg), blob(0x8000, 1), mapper=95))
    nes.runFrame()
    assert list(nes.cpuMem()[0x300:0x304]) == [0x00, 0xA5, 0xA5, 0x5A]
    assert t.ppu(nes).mirroring == 0


# --- Slot blocks from elsewhere ------------------------------------------------------


@pytest.mark.parametrize("name, block, fields", [
    ("vrc1", bytes([0x1F, 0x2E, 0xFD, 0xFF, 0x21, 0x03]),
     {"prgBank[0]": 15, "prgBank[1]": 14, "prgBank[2]": 13, "chrBank[0]": 31, "chrBank[1]": 1, "horizontal": True}),
    ("jaleco87", bytes([0xFE]), {"chrBank": 2}),
    ("jf11", bytes([0x07, 0x1F]), {"prgBank": 3, "chrBank": 15}),
    ("bandai152", bytes([0xFF]), {"prgBank": 7, "chrBank": 15, "nametable": 1}),
    ("sunsoft1", bytes([0x0B]), {"chrBank0": 3, "chrBank1": 4}),
    ("action52", bytes([0xFF, 0x07, 0x02, 0xC1, 0x03]),
     {"prgBank": 31, "chip": 3, "sixteen": False, "chrBank": 1, "horizontal": True}),
    ("namco118", bytes([0x09]), {"bankSelect": 1}),
    ("tc0190", bytes([0xFF, 0x41, 1, 2, 3, 4, 5, 0xFE, 0x03]),
     {"prgBank[0]": 63, "prgBank[1]": 1, "chrBank[0]": 1, "chrBank[5]": 0xFE, "horizontal": True}),
    ("namco118_one_screen", bytes([0xFF, 0xFF]), {"bankSelect": 7, "nametable": 1}),
    ("namco3425", bytes([0x0E, 0xFE]), {"bankSelect": 6, "pageBits": 2}),
])
def test_slot_block_from_elsewhere_is_brought_into_range(make_nes, name, block, fields):
    nes = make_nes(CASES[name]().image())
    t.readStateBlock(nes, block.ljust(256, b"\0"))
    board = t.rom(nes).mapper
    assert {key: getattr(board, key) for key in fields} == fields
