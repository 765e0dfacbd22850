"""The discrete-logic boards: AxROM, Color Dreams, CPROM, BNROM/NINA-001,
GxROM, Camerica BF909x and Quattro, NINA-03/06, UNROM 180 and CNROM 185.
Each test cartridge's program walks a board's registers through their whole
range and copies what then shows in the PRG and CHR windows to RAM; the test
works out the same bytes from the documented banking."""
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
PRG_PROBES = (0x8405, 0xC405)  # one byte of each 16 KiB window
CHR_PROBES = (0x0405, 0x1C05)  # one byte of each 4 KiB pattern table


class Case:
    """A board's test cartridge: sizes, and the steps of its program, each
    (register writes, (PRG KiB at $8000, at $C000), (CHR KiB at $0000, at
    $1000) or None where pattern memory is not CHR ROM)."""

    def __init__(self, mapper, prg_kib, chr_kib, steps, nes20_submapper=None):
        self.mapper, self.prg_kib, self.chr_kib, self.steps = mapper, prg_kib, chr_kib, steps
        self.prg = bytearray(blob(prg_kib * KIB, 5))
        self.chr = blob(chr_kib * KIB, 9)
        self.submapper = nes20_submapper

    def source(self):
        return sweep_source(self.steps, PRG_PROBES, CHR_PROBES)

    def image(self):
        return sweep_image(self.source(), self.prg, self.chr, self.mapper, self.submapper)

    def expected(self):
        out = []
        for _, (prg_8000, prg_c000), chr_banks in self.steps:
            for kib, address in zip((prg_8000, prg_c000), PRG_PROBES):
                out.append(self.prg[(kib % self.prg_kib) * KIB + (address & 0x3FFF)])
            if chr_banks == "off":
                out += [0xFF, 0xFF]
            elif chr_banks is not None:
                for kib, address in zip(chr_banks, CHR_PROBES):
                    out.append(self.chr[(kib % self.chr_kib) * KIB + (address & 0xFFF)])
        return bytes(out)


def whole(kib):
    """A 32 KiB bank at $8000-$FFFF."""
    return (kib, kib + 16)


def axrom():
    steps = [([(0x8000, bank | screen << 4 | 0x60)], whole(bank * 32), None)
             for bank in range(8) for screen in (0, 1)]
    return Case(7, 256, 0, steps)


def color_dreams():
    steps = [([(0x8000, (n & 3) | (n << 4) | 0x0C)], whole((n & 3) * 32), (n * 8, n * 8 + 4)) for n in range(16)]
    return Case(11, 128, 128, steps)


def bnrom():
    steps = [([(0x8000 + n * 0x1111, n)], whole(n * 32), None) for n in range(8)]
    return Case(34, 256, 0, steps)


def nina001():
    steps = []
    prg, chr0, chr1 = 0, 0, 4
    for n in range(16):
        writes = [(0x7FFE, n), (0x7FFF, 15 - n)]
        chr0, chr1 = n * 4, (15 - n) * 4
        if n % 2 == 0:
            writes.append((0x7FFD, n // 2 & 1))
            prg = (n // 2 & 1) * 32
        writes.append((0x8000, 0xFF))  # BNROM's register: nothing on NINA-001
        steps.append((writes, whole(prg), (chr0, chr1)))
    return Case(34, 64, 64, steps)


def gxrom():
    steps = [([(0x8000, p << 4 | c | 0xCC)], whole(p * 32), (c * 8, c * 8 + 4)) for p in range(4) for c in range(4)]
    return Case(66, 128, 32, steps)


def bf909x():
    steps = []
    for n in range(16):
        steps.append(([(0xC000 + n * 0x3FF, n | 0xF0), (0x8000, 0x07), (0xA000, 0x05)], (n * 16, 15 * 16), None))
    return Case(71, 256, 0, steps)


def nina0306():
    steps = []
    addresses = [0x4100, 0x41FF, 0x4300, 0x4500, 0x4700, 0x4900, 0x4B00, 0x4D00, 0x4F00, 0x5100, 0x5300, 0x5500,
                 0x5700, 0x5900, 0x5B00, 0x5FFF]
    for n, address in enumerate(addresses):
        prg, chr_bank = n >> 3, n & 7
        # A8 clear: not the register ($4200), nor is $6100 or $8100.
        writes = [(address, prg << 3 | chr_bank | 0xF0), (0x4200, 0x0F), (0x6100, 0x0F)]
        steps.append((writes, whole(prg * 32), (chr_bank * 8, chr_bank * 8 + 4)))
    return Case(79, 64, 64, steps)


def unrom180():
    steps = [([(0x8000 + n * 0x0F00, n | 0xF8)], (0, n * 16), None) for n in range(8)]
    return Case(180, 128, 0, steps)


def cnrom185(submapper=None, on=None):
    """Every value of the register, CHR on where `on(value)` says."""
    steps = []
    for value in list(range(0, 256, 17)) + [0x13, 0x21, 0x20, 0x0F, 0xF0, 0x33, 0x2A]:
        steps.append(([(0x8000, value)], (0, 16), (0, 4) if on(value) else "off"))
    return Case(185, 32, 8, steps, submapper)


def quattro():
    steps = []
    for block in range(4):
        for bank in range(4):
            writes = [(0x8000 + block * 0x1000, block << 3 | 0xE7), (0xC000 + bank * 0x1000, bank | 0xFC)]
            steps.append((writes, (block * 64 + bank * 16, block * 64 + 48), None))
    return Case(232, 256, 0, steps)


CASES = {
    "axrom": axrom,
    "color_dreams": color_dreams,
    "bnrom": bnrom,
    "nina001": nina001,
    "gxrom": gxrom,
    "bf909x": bf909x,
    "nina0306": nina0306,
    "unrom180": unrom180,
    "cnrom185": lambda: cnrom185(on=lambda v: (v & 0x0F) != 0 and v != 0x13),
    "cnrom185_sub4": lambda: cnrom185(4, on=lambda v: v & 3 == 0),
    "cnrom185_sub6": lambda: cnrom185(6, on=lambda v: v & 3 == 2),
    "quattro": quattro,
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


# --- Nametables ------------------------------------------------------------------


def nametable_probe(register_writes):
    """Writes $A5 through $2000 + $0105 and reads it back at all four
    screens and the cell of each; results at $0300-$0303."""
    lines = ["reset: SEI", "LDX #$FF", "TXS"]
    for address, value in register_writes:
        lines += [f"LDA #${value:02X}", f"STA ${address:04X}"]
    lines += ["LDA #$20", "STA $2006", "LDA #$05", "STA $2006", "LDA #$00", "STA $2007",
              "LDA #$24", "STA $2006", "LDA #$05", "STA $2006", "LDA #$00", "STA $2007",
              "LDA #$28", "STA $2006", "LDA #$05", "STA $2006", "LDA #$00", "STA $2007",
              "LDA #$2C", "STA $2006", "LDA #$05", "STA $2006", "LDA #$00", "STA $2007",
              "LDA #$21", "STA $2006", "LDA #$05", "STA $2006", "LDA #$A5", "STA $2007"]
    for n, high in enumerate((0x21, 0x25, 0x29, 0x2D)):
        lines += [f"LDA #${high:02X}", "STA $2006", "LDA #$05", "STA $2006", "LDA $2007", "LDA $2007",
                  f"STA ${0x300 + n:04X}"]
    lines += ["loop: JMP loop", "nmi: irq: RTI"]
    return "\n".join(lines)


@pytest.mark.parametrize("mapper, writes, vertical, mirroring, cell", [
    (7, [(0x8000, 0x00)], False, 3, 0x2105),
    (7, [(0x8000, 0x10)], False, 4, 0x2505),
    (7, [(0x8000, 0xEF)], True, 3, 0x2105),   # bit 4 alone picks the screen
    (7, [(0x8000, 0x17)], True, 4, 0x2505),
    (71, [(0x9000, 0x10)], False, 4, 0x2505),
    (71, [(0x9FFF, 0x00)], True, 3, 0x2105),
    (71, [(0x9000, 0x10), (0x9000, 0x00)], False, 3, 0x2105),
])
def test_one_screen_nametable(make_nes, mapper, writes, vertical, mirroring, cell):
    code, labels = assemble(nametable_probe(writes), 0xC000)
    prg = bytearray(0x4000 * (2 if mapper == 7 else 8))
    for end in range(0x4000, len(prg) + 1, 0x4000):
        prg[end - 0x4000:end - 0x4000 + len(code)] = code
        prg[end - 4:end - 2] = labels["reset"].to_bytes(2, "little")
    nes = make_nes(ines(bytes(prg), mapper=mapper, vertical=vertical))
    nes.runFrame()
    assert t.ppu(nes).mirroring == mirroring
    assert list(nes.cpuMem()[0x300:0x304]) == [0xA5] * 4  # every screen shows the one nametable
    vram = nes.ppuMem()
    assert vram[cell] == 0xA5 and vram[cell ^ 0x0400] == 0  # ... stored in its own cell


@pytest.mark.parametrize("writes, vertical, mirroring, screens", [
    ([], False, 0, [0xA5, 0xA5, 0, 0]),                        # the header's horizontal mirroring
    ([], True, 1, [0xA5, 0, 0xA5, 0]),                         # ... or vertical
    ([(0x8000, 0x10), (0xA000, 0x10)], True, 1, [0xA5, 0, 0xA5, 0]),  # only $9000-$9FFF picks a screen
])
def test_bf909x_keeps_the_header_mirroring_until_9000_is_written(make_nes, writes, vertical, mirroring, screens):
    code, labels = assemble(nametable_probe(writes), 0xC000)
    prg = bytearray(0x20000)
    prg[-0x4000:-0x4000 + len(code)] = code
    prg[-4:-2] = labels["reset"].to_bytes(2, "little")
    nes = make_nes(ines(bytes(prg), mapper=71, vertical=vertical))
    nes.runFrame()
    assert t.ppu(nes).mirroring == mirroring
    assert list(nes.cpuMem()[0x300:0x304]) == screens


def test_axrom_powers_on_with_the_lower_screen_and_bank_0(make_nes):
    prg = bytearray(blob(0x20000, 1))
    code, labels = assemble("reset: JMP reset\nnmi: irq: RTI", 0xF000)
    for end in range(0x8000, len(prg) + 1, 0x8000):
        prg[end - 0x1000:end - 0x1000 + len(code)] = code
        prg[end - 4:end - 2] = labels["reset"].to_bytes(2, "little")
    nes = make_nes(ines(bytes(prg), mapper=7, vertical=True))
    assert t.ppu(nes).mirroring == 3
    assert bytes(nes.cpuMem()[0x8000:0xF000]) == bytes(prg[:0x7000])


# --- CPROM's CHR RAM pages ------------------------------------------------------

CPROM_PAGES = """
reset: SEI
    LDX #$FF
    TXS
    LDX #3               ; a byte into each page at $1005: $C0 + page
fill: STX $8000
    LDA #$10
    STA $2006
    LDA #$05
    STA $2006
    TXA
    ORA #$C0
    STA $2007
    DEX
    BPL fill
    LDA #$00             ; page 0 through $0000 too: $0006 = $77
    STA $8000
    STA $2006
    LDA #$06
    STA $2006
    LDA #$77
    STA $2007
    LDX #0               ; read each page back: $1005, $1006, $0005
read: STX $8000
    LDA #$10
    STA $2006
    LDA #$05
    STA $2006
    LDA $2007
    LDA $2007
    STA $0300,X
    LDA $2007
    STA $0304,X
    LDA #$00
    STA $2006
    LDA #$05
    STA $2006
    LDA $2007
    LDA $2007
    STA $0308,X
    INX
    CPX #4
    BNE read
    LDA #$00             ; page 0 at $1000 again, written through $1007 (+32 steps)
    STA $8000
    LDA #$04
    STA $2000
    LDA #$10
    STA $2006
    LDA #$07
    STA $2006
    LDA #$99
    STA $2007
    LDA #$00
    STA $2000
    STA $2006
    LDA #$07
    STA $2006
    LDA $2007
    LDA $2007
    STA $030C
loop: JMP loop
nmi: irq: RTI
"""


def test_cprom_switches_four_chr_ram_pages_at_1000(make_nes):
    nes = make_nes(_code_cartridge(CPROM_PAGES, 13))
    nes.runFrame()
    mem = nes.cpuMem()
    assert list(mem[0x300:0x304]) == [0xC0, 0xC1, 0xC2, 0xC3]  # each page kept its byte
    assert list(mem[0x304:0x308]) == [0x77, 0, 0, 0]            # $0006 is page 0's, seen at $1006
    assert list(mem[0x308:0x30C]) == [0xC0] * 4                 # $0000 always shows page 0
    assert mem[0x30C] == 0x99                                   # written at $1007, read at $0007


def test_cprom_pages_come_back_from_a_snapshot(make_nes):
    image = _code_cartridge(CPROM_PAGES, 13)
    a = make_nes(image, "a.nes")
    a.runFrame()
    snap = a.snapshot()
    b = make_nes(image, "b.nes")
    board = t.rom(b).mapper
    b.restore(snap)
    assert board.chrPage == t.rom(a).mapper.chrPage
    for page in range(4):  # the pages not in pattern memory came along
        t.cpu(a).busWrite(0x8000, page)
        t.cpu(b).busWrite(0x8000, page)
        assert bytes(b.ppuMem()[0:0x2000]) == bytes(a.ppuMem()[0:0x2000])
        assert b.ppuMem()[0x1005] == 0xC0 + page


def _code_cartridge(source, mapper, chr=b""):
    code, labels = assemble(source, 0xC000)
    prg = bytearray(0x8000)
    prg[0x4000:0x4000 + len(code)] = code
    prg[-4:-2] = labels["reset"].to_bytes(2, "little")
    return ines(bytes(prg), chr, mapper=mapper)


# --- NINA-001's PRG RAM -------------------------------------------------------------


def test_nina001_registers_are_also_prg_ram(make_nes):
    source = """
reset: SEI
    LDA #$5A
    STA $6000
    LDA #$01
    STA $7FFD
    LDA #$03
    STA $7FFE
    LDA $6000
    STA $0300
    LDA $7FFD
    STA $0301
    LDA $7FFE
    STA $0302
loop: JMP loop
nmi: irq: RTI
"""
    code, labels = assemble(source, 0xF000)
    prg = bytearray(blob(0x10000, 2))
    for end in (0x8000, 0x10000):
        prg[end - 0x1000:end - 0x1000 + len(code)] = code
        prg[end - 4:end - 2] = labels["reset"].to_bytes(2, "little")
    chr = blob(0x4000, 4)
    nes = make_nes(ines(bytes(prg), chr, mapper=34))
    nes.runFrame()
    assert list(nes.cpuMem()[0x300:0x303]) == [0x5A, 0x01, 0x03]
    assert bytes(nes.ppuMem()[0:0x1000]) == chr[0x3000:0x4000]
    assert bytes(nes.cpuMem()[0x8000:0x9000]) == bytes(prg[0x8000:0x9000])


@pytest.mark.parametrize("submapper, chr_kib, nina", [(None, 16, True), (None, 8, False), (None, 0, False),
                                                      (1, 8, True), (2, 16, False)])
def test_bnrom_and_nina001_are_told_apart(make_nes, submapper, chr_kib, nina):
    source = "reset: LDA #$01\nSTA $7FFD\nLDA #$01\nSTA $8000\nloop: JMP loop\nnmi: irq: RTI"
    code, labels = assemble(source, 0xF000)
    prg = bytearray(blob(0x10000, 2))
    for end in (0x8000, 0x10000):
        prg[end - 0x1000:end - 0x1000 + len(code)] = code
        prg[end - 4:end - 2] = labels["reset"].to_bytes(2, "little")
    image = bytearray(ines(bytes(prg), blob(chr_kib * KIB, 3), mapper=34))
    if submapper is not None:
        image[7] |= 0x08
        image[8] = submapper << 4
    nes = make_nes(bytes(image))
    nes.runFrame()
    # Either register picks bank 1; the other board's write would pick it too,
    # so the board is told by which one its bank field followed.
    assert t.rom(nes).mapper.prgBank == 1
    t.cpu(nes).busWrite(0x8000 if nina else 0x7FFD, 0)
    assert t.rom(nes).mapper.prgBank == 1
    assert bytes(nes.cpuMem()[0x8000:0x8400]) == bytes(prg[0x8000:0x8400])


# --- Slot blocks from elsewhere ------------------------------------------------------


@pytest.mark.parametrize("name, block, fields", [
    ("axrom", bytes([0xFF, 0xFF]), {"prgBank": 7, "nametable": 1}),
    ("gxrom", bytes([0x1F, 0xFE]), {"prgBank": 3, "chrBank": 2}),
    ("color_dreams", bytes([0x07, 0x1F]), {"prgBank": 3, "chrBank": 15}),
    ("nina001", bytes([0xFF, 0x13, 0xF2]), {"prgBank": 1, "chrBank0": 3, "chrBank1": 2}),
    ("bf909x", bytes([0x31, 0x05, 0x03]), {"prgBank": 1, "oneScreen": True, "nametable": 1}),
    ("nina0306", bytes([0x03, 0x0F]), {"prgBank": 1, "chrBank": 7}),
    ("unrom180", bytes([0x0B]), {"prgBank": 3}),
    ("quattro", bytes([0x06, 0x07]), {"block": 2, "bank": 3}),
    ("cnrom185", bytes([0x02]), {"chrOn": False}),
])
def test_slot_block_from_elsewhere_is_brought_into_range(make_nes, name, block, fields):
    nes = make_nes(CASES[name]().image())
    t.readStateBlock(nes, block.ljust(256, b"\0"))
    board = t.rom(nes).mapper
    assert {key: getattr(board, key) for key in fields} == fields
