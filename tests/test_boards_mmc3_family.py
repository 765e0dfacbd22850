"""The Namco 108, TxSROM, TQROM and FME-7 boards: every bank register swept
through its range by a 6502 program, with the bytes each window shows
stored to RAM and compared with the bytes the documented banking picks from
the PRG and CHR images; mirroring, program RAM, IRQ timing, snapshots and
slot files."""
import pytest

import _quarnel_testing as t
from board_checks import after_steps, board_cartridge, replay_after_restore, run, slot_round_trip, step_to_irq
from nesbuild import assemble, blob, ines

KIB = 1024
RESULTS = 0x0300  # where the sweeps store what they read


def cartridge(source, mapper, prg_kib, chr_kib, *, vertical=False, seed=5):
    """PRG and CHR blobs with `source` assembled into the last 8 KiB (seen at
    $E000 on all these boards) and the vectors at its labels."""
    code, labels = assemble(source, 0xE000)
    prg = bytearray(blob(prg_kib * KIB, seed))
    prg[-0x2000:-0x2000 + len(code)] = code
    for vector, label in ((0xFFFA, "nmi"), (0xFFFC, "reset"), (0xFFFE, "irq")):
        at = len(prg) - 0x10000 + vector
        prg[at:at + 2] = labels.get(label, labels["reset"]).to_bytes(2, "little")
    chr = blob(chr_kib * KIB, seed + 1)
    return ines(bytes(prg), chr, mapper=mapper, vertical=vertical), bytes(prg), chr


def read_ppu(address):
    """A PPUDATA read of `address` into A (the first read fills the buffer)."""
    return [f"LDA #${address >> 8:02X}", "STA $2006", f"LDA #${address & 0xFF:02X}", "STA $2006",
            "LDA $2007", "LDA $2007"]


def sweep(steps, select=0x8000, data=0x8001, results=RESULTS):
    """For each step (select value, count, OR mask, reads): X from 0 to
    count - 1 written as X | mask to the data register after the select
    value, then each read (a CPU address, or ("ppu", address)) stored at
    RESULTS + its slot + X. Returns the lines and the slots' places."""
    lines, places, at = [], [], results
    for n, (selected, count, mask, reads) in enumerate(steps):
        lines += ["LDX #0", f"s{n}:", f"LDA #${selected:02X}", f"STA ${select:04X}", "TXA", f"ORA #${mask:02X}",
                  f"STA ${data:04X}"]
        for read in reads:
            lines += read_ppu(read[1]) if isinstance(read, tuple) else [f"LDA ${read:04X}"]
            lines += [f"STA ${at:04X},X"]
            places.append((at, selected, count, mask, read))
            at += count
        lines += ["INX", f"CPX #{count}", f"BNE s{n}"]
    assert at <= (0x0800 if results < 0x0800 else 0x8000)
    return lines, places


def program(body):
    return "\n".join(["reset:", "SEI", "LDX #$FF", "TXS", "LDA #0", "STA $2000", "STA $2001"] + body
                     + ["done: JMP done", "nmi:", "irq: RTI"])


def expected_from(places, window):
    """{RAM address: byte} from window(select, value, read) -> byte."""
    out = {}
    for at, selected, count, mask, read in places:
        for x in range(count):
            out[at + x] = window(selected, x | mask, read)
    return out


def check(nes, expected):
    ram = nes.cpuMem()
    wrong = {hex(a): (ram[a], b) for a, b in expected.items() if ram[a] != b}
    assert not wrong


# --- Namco 108 ----------------------------------------------------------------------

def mmc3_style_steps(chr_count, prg_count, chr_masks, prg_masks, chr_reads=None):
    """Sweeps of R0-R7 with the bank select at $8000: the 2 KiB banks read
    in both halves, the 1 KiB banks once, the PRG banks at their window."""
    reads = chr_reads or {0: [("ppu", 0x0000), ("ppu", 0x0400)], 1: [("ppu", 0x0800), ("ppu", 0x0C00)],
                          2: [("ppu", 0x1000)], 3: [("ppu", 0x1400)], 4: [("ppu", 0x1800)], 5: [("ppu", 0x1C00)]}
    steps = []
    for mask in chr_masks:
        steps += [(r, chr_count, mask, reads[r]) for r in range(6)]
    for mask in prg_masks:
        steps += [(6, prg_count, mask, [0x8000, 0x9FFF]), (7, prg_count, mask, [0xA000, 0xBFFF])]
    return steps


def mmc3_window(prg, chr, chr_mask, prg_mask, select_bits=0):
    def window(selected, value, read):
        r = selected & 7
        if r >= 6:
            offset = read - (0x8000 if r == 6 else 0xA000)
            return prg[((value & prg_mask) * 8 * KIB + offset) % len(prg)]
        address = read[1]
        base = value & chr_mask & (0xFE if r < 2 else 0xFF)
        kib = base + ((address >> 10) & 1 if r < 2 else 0)
        return chr[(kib * KIB) % len(chr) + (address & 0x3FF)]
    return window


def test_namco108_sweeps_every_bank_register(make_nes):
    # The data register's six CHR bits and four PRG bits, then the same values
    # with the ignored high bits set; the mode bits of an MMC3's select are
    # ignored too ($C6 selects R6 at $8000, not $C000).
    steps = mmc3_style_steps(64, 16, [0x00, 0xC0], [0x00, 0xF0])
    steps += [(0xC6, 16, 0, [0x8000]), (0x87, 4, 0, [0xA000]), (0x82, 8, 0, [("ppu", 0x1000)])]
    body, places = sweep(steps)
    image, prg, chr = cartridge(program(body), 206, 256, 128)
    nes = run(make_nes, image)
    check(nes, expected_from(places, mmc3_window(prg, chr, 0x3F, 0x0F)))
    assert bytes(nes.cpuMem()[0xC000:0x10000]) == prg[-16 * KIB:]
    assert t.rom(nes).mapper.bankSelect == 2


@pytest.mark.parametrize("vertical", [False, True])
def test_namco108_mirroring_is_the_headers_and_a000_e001_do_nothing(make_nes, vertical):
    body = ["LDA #$01", "STA $A000", "LDA #$80", "STA $A001", "STA $C000", "STA $C001", "STA $E001",
            "LDA #$20", "STA $2006", "LDA #$05", "STA $2006", "LDA #$5A", "STA $2007"]
    for n, address in enumerate((0x2405, 0x2805)):
        body += read_ppu(address) + [f"STA ${0x10 + n:04X}"]
    image, _, _ = cartridge(program(body), 206, 128, 64, vertical=vertical)
    nes = run(make_nes, image, 2)
    assert bytes(nes.cpuMem()[0x10:0x12]) == (bytes([0, 0x5A]) if vertical else bytes([0x5A, 0]))
    assert t.ppu(nes).mirroring == (1 if vertical else 0) and t.cpu(nes).irqPending == 0


# --- TxSROM -------------------------------------------------------------------------

def test_txsrom_sweeps_every_bank_register(make_nes):
    # Seven CHR bits (128 KiB) whichever page bit 7 picks; the PRG banks as
    # the MMC3's, in both PRG modes.
    steps = mmc3_style_steps(128, 32, [0x00], [0x00, 0xC0])
    steps += [(0x46, 8, 0, [0xC000])]
    body, places = sweep(steps, results=0x6000)  # into program RAM
    image, prg, chr = cartridge(program(body), 118, 256, 128)
    nes = run(make_nes, image)
    window = mmc3_window(prg, chr, 0x7F, 0x3F)

    def both_modes(selected, value, read):
        if selected == 0x46:
            return prg[(value & 0x3F) * 8 * KIB % len(prg)]
        return window(selected, value, read)
    check(nes, expected_from(places, both_modes))


NAMETABLES = (0x2000, 0x2400, 0x2800, 0x2C00)


def nametables_named():
    """A byte naming each nametable written into it in turn, all four read
    back after each: RAM $10 + 4n + m holds what nametable m shows after
    nametable n was written."""
    body = []
    for n, base in enumerate(NAMETABLES):
        body += [f"LDA #${base >> 8:02X}", "STA $2006", "LDA #$21", "STA $2006", f"LDA #${0xA0 + n:02X}",
                 "STA $2007"]
        for m, other in enumerate(NAMETABLES):
            body += read_ppu(other + 0x21) + [f"STA ${0x10 + 4 * n + m:04X}"]
    return body


def page_probe(select, banks):
    """Writes `banks` to R0-R5 under bank select mode `select` (bit 7 CHR
    inversion), then a byte naming each nametable into it, in turn, and
    reads all four back: RAM $10 + 4n + m holds what nametable m shows after
    nametable n was written."""
    body = []
    for r, value in enumerate(banks):
        body += [f"LDA #${select | r:02X}", "STA $8000", f"LDA #${value:02X}", "STA $8001"]
    return body + nametables_named()


def by_pages(pages):
    """What the probe reads when nametable s shows page pages[s]."""
    out, ram = [], {}
    for n in range(4):
        ram[pages[n]] = 0xA0 + n
        out += [ram.get(pages[m], 0) for m in range(4)]
    return bytes(out)


# (bank select mode, R0-R5, the page each nametable shows)
LAYOUTS = [
    (0x00, [0x00, 0x80, 0, 0, 0, 0], (0, 0, 1, 1)),
    (0x00, [0x80, 0x00, 0, 0, 0, 0], (1, 1, 0, 0)),
    (0x00, [0x80, 0x80, 0, 0, 0, 0], (1, 1, 1, 1)),
    (0x00, [0x00, 0x00, 0x80, 0x80, 0x80, 0x80], (0, 0, 0, 0)),
    (0x80, [0, 0, 0x00, 0x80, 0x00, 0x80], (0, 1, 0, 1)),
    (0x80, [0, 0, 0x80, 0x00, 0x80, 0x00], (1, 0, 1, 0)),
    (0x80, [0, 0, 0x00, 0x80, 0x80, 0x00], (0, 1, 1, 0)),
    (0x80, [0, 0, 0x80, 0x00, 0x00, 0x00], (1, 0, 0, 0)),
    (0x80, [0, 0, 0x00, 0x00, 0x00, 0x80], (0, 0, 0, 1)),
    (0x80, [0x80, 0x80, 0x80, 0x80, 0x80, 0x80], (1, 1, 1, 1)),
]


@pytest.mark.parametrize("vertical", [False, True])
@pytest.mark.parametrize("select, banks, pages", LAYOUTS)
def test_txsrom_chr_bank_bit_7_picks_each_nametables_page(make_nes, select, banks, pages, vertical):
    body = ["LDA #$00", "STA $A000", "LDA #$01", "STA $A000"] + page_probe(select, banks)
    image, _, _ = cartridge(program(body), 118, 64, 128, vertical=vertical)
    nes = run(make_nes, image, 3)
    assert bytes(nes.cpuMem()[0x10:0x20]) == by_pages(pages)


def test_txsrom_pages_keep_their_bytes_across_layout_changes(make_nes):
    """A page written under one layout shows the same bytes under the next:
    page A at $2000 and page B at $2800, then every nametable B, then A
    and B swapped by CHR inversion."""
    body = page_probe(0x00, [0x00, 0x80, 0, 0, 0, 0])
    body += ["LDA #$00", "STA $8000", "LDA #$80", "STA $8001"]  # all B
    body += read_ppu(0x2421) + ["STA $30"] + read_ppu(0x2C21) + ["STA $31"]
    body += ["LDA #$82", "STA $8000", "LDA #$80", "STA $8001", "LDA #$83", "STA $8000", "LDA #$00", "STA $8001",
             "LDA #$84", "STA $8000", "LDA #$80", "STA $8001", "LDA #$85", "STA $8000", "LDA #$00", "STA $8001"]
    for n, base in enumerate(NAMETABLES):
        body += read_ppu(base + 0x21) + [f"STA ${0x32 + n:04X}"]
    image, _, _ = cartridge(program(body), 118, 64, 128)
    nes = run(make_nes, image, 3)
    # Page A last held $A1 (nametable 1), page B $A3.
    assert bytes(nes.cpuMem()[0x30:0x36]) == bytes([0xA3, 0xA3, 0xA3, 0xA1, 0xA3, 0xA1])


# --- TQROM --------------------------------------------------------------------------

def test_tqrom_sweeps_rom_and_ram_banks(make_nes):
    """CHR RAM filled first (1 KiB bank k with bytes $C0 + k through R2),
    then every register swept over its ROM banks (bit 6 clear) and RAM
    banks (bit 6 set)."""
    fill = []
    for k in range(8):
        fill += ["LDA #$82", "STA $8000", f"LDA #${0x40 | k:02X}", "STA $8001", "LDA #$00", "STA $2006",
                 "STA $2006", "LDX #0", f"f{k}: LDA #${0xC0 + k:02X}", "STA $2007", "STA $2007", "STA $2007",
                 "STA $2007", "INX", f"BNE f{k}"]
    steps = mmc3_style_steps(64, 32, [0x00, 0x80], [0x00])
    steps = [s for s in steps if s[0] < 6 or s[2] == 0]
    steps += [(r, 8, 0x40, reads) for r, _, _, reads in steps[:6]]
    body, places = sweep(steps, results=0x6000)
    image, prg, chr = cartridge(program(fill + body), 119, 256, 64)
    nes = run(make_nes, image)
    window = mmc3_window(prg, chr, 0x3F, 0x3F)

    def rom_or_ram(selected, value, read):
        if selected < 6 and value & 0x40:
            half = (read[1] >> 10) & 1 if selected < 2 else 0
            return 0xC0 + (((value & 6) | half) if selected < 2 else value & 7)
        return window(selected, value & ~0x80 if selected < 6 else value, read)
    check(nes, expected_from(places, rom_or_ram))


def test_tqrom_ram_bank_in_two_windows_shows_one_write_in_both(make_nes):
    body = ["LDA #$02", "STA $8000", "LDA #$45", "STA $8001", "LDA #$05", "STA $8000", "LDA #$45", "STA $8001",
            "LDA #$10", "STA $2006", "LDA #$07", "STA $2006", "LDA #$77", "STA $2007"]
    body += read_ppu(0x1C07) + ["STA $10"]
    body += ["LDA #$05", "STA $8000", "LDA #$03", "STA $8001"]  # a ROM bank over the second window
    body += ["LDA #$04", "STA $8000", "LDA #$45", "STA $8001"] + read_ppu(0x1807) + ["STA $11"]
    image, _, chr = cartridge(program(body), 119, 64, 64)
    nes = run(make_nes, image, 3)
    assert bytes(nes.cpuMem()[0x10:0x12]) == bytes([0x77, 0x77])
    assert bytes(nes.ppuMem()[0x1C00:0x2000]) == chr[3 * KIB:4 * KIB]


# --- FME-7 --------------------------------------------------------------------------

def fme7_window(prg, chr):
    def window(command, value, read):
        if command < 8:
            return chr[(value * KIB) % len(chr) + (read[1] & 0x3FF)]
        base = {8: 0x6000, 9: 0x8000, 10: 0xA000, 11: 0xC000}[command]
        return prg[((value & 0x3F) * 8 * KIB) % len(prg) + read - base]
    return window


def test_fme7_sweeps_every_bank_command(make_nes):
    """Commands 0-7 over all 256 CHR banks (256 KiB), 9-B over 64 PRG banks
    (512 KiB), into program RAM; then command 8 over the ROM banks at $6000
    (into internal RAM), and RAM back at $6000 with its bytes."""
    steps = [(c, 128, mask, [("ppu", c * 0x400), ("ppu", c * 0x400 + 0x3FF)]) for mask in (0, 0x80) for c in range(8)]
    steps += [(c, 64, 0, [0x8000 + (c - 9) * 0x2000, 0x9FFF + (c - 9) * 0x2000]) for c in (9, 10, 11)]
    body, places = sweep(steps, data=0xA000, results=0x6000)
    rom_body, rom_places = sweep([(8, 64, 0, [0x6000, 0x7FFF])], data=0xA000, results=0x0300)
    body = (["LDA #$08", "STA $8000", "LDA #$C0", "STA $A000"] + body + rom_body
            + ["LDA #$08", "STA $8000", "LDA #$C0", "STA $A000"])
    image, prg, chr = cartridge(program(body), 69, 512, 256)
    nes = run(make_nes, image)
    check(nes, expected_from(places + rom_places, fme7_window(prg, chr)))
    assert bytes(nes.cpuMem()[0xE000:0x10000]) == prg[-8 * KIB:]


@pytest.mark.parametrize("control, kept", [(0xC0, True), (0x40, False), (0x80, False), (0x00, False)])
def test_fme7_program_ram_takes_writes_only_when_selected_and_enabled(make_nes, control, kept):
    body = ["LDA #$08", "STA $8000", "LDA #$C0", "STA $A000", "LDA #$11", "STA $6123",
            f"LDA #${control:02X}", "STA $A000", "LDA #$22", "STA $6123", "LDA $6123", "STA $10",
            "LDA #$C0", "STA $A000", "LDA $6123", "STA $11"]
    image, prg, _ = cartridge(program(body), 69, 128, 128)
    nes = run(make_nes, image, 2)
    shown = 0x22 if kept else (0x11 if control & 0x40 else prg[0x123])
    assert bytes(nes.cpuMem()[0x10:0x12]) == bytes([shown, 0x22 if kept else 0x11])


def test_fme7_battery_file_holds_the_ram_while_rom_shows_at_6000(make_nes, workdir):
    """Command 8 puts a ROM bank at $6000 and the RAM steps aside: the
    battery file still gets the RAM, not the ROM bank."""
    body = ["LDA #$08", "STA $8000", "LDA #$C0", "STA $A000",
            "LDX #0", "w: TXA", "STA $6000,X", "INX", "BNE w",
            "LDA #$01", "STA $A000"]  # ROM bank 1 at $6000
    _, prg, chr = cartridge(program(body), 69, 128, 128)
    nes = run(make_nes, ines(prg, chr, mapper=69, battery=True), 2)
    assert bytes(nes.cpuMem()[0x6000:0x6100]) == prg[0x2000:0x2100]
    assert t.storeBatteryStores(nes) == 0
    assert (workdir / "ram").read_bytes() == bytes(range(256)) + bytes(0x2000 - 256)


@pytest.mark.parametrize("mode, pages", [(0, (0, 1, 0, 1)), (1, (0, 0, 1, 1)), (2, (0, 0, 0, 0)), (3, (1, 1, 1, 1))])
def test_fme7_mirroring(make_nes, mode, pages):
    body = ["LDA #$0C", "STA $8000", f"LDA #${mode:02X}", "STA $A000"] + page_probe(0, [])
    image, _, _ = cartridge(program(body), 69, 128, 128)
    nes = run(make_nes, image, 3)
    assert bytes(nes.cpuMem()[0x10:0x20]) == by_pages(pages)


def test_fme7_one_screen_pages_keep_their_bytes(make_nes):
    body = ["LDA #$0C", "STA $8000", "LDA #$02", "STA $A000", "LDA #$20", "STA $2006", "LDA #$00", "STA $2006",
            "LDA #$AA", "STA $2007", "LDA #$03", "STA $A000", "LDA #$20", "STA $2006", "LDA #$00", "STA $2006",
            "LDA #$BB", "STA $2007", "LDA #$00", "STA $A000"]  # vertical: A at $2000, B at $2400
    body += read_ppu(0x2000) + ["STA $10"] + read_ppu(0x2400) + ["STA $11"]
    image, _, _ = cartridge(program(body), 69, 128, 128)
    nes = run(make_nes, image, 2)
    assert bytes(nes.cpuMem()[0x10:0x12]) == bytes([0xAA, 0xBB])


def fme7_by_the_rule(counter, irq_on, counting, start, dots):
    """The counter one CPU cycle at a time: it moves on each dot that
    completes a cycle (a multiple of three) and raises IRQ on wrapping."""
    irq = False
    for dot in range(start + 1, start + dots + 1):
        if counting and dot % 3 == 0:
            if counter == 0 and irq_on:
                irq = True
            counter = (counter - 1) & 0xFFFF
    return counter, irq


@pytest.fixture
def fme7(make_nes):
    image, _, _ = cartridge(program([]), 69, 128, 128)
    return make_nes(image)


@pytest.mark.parametrize("run", ["dot by dot", "in whole runs"])
@pytest.mark.parametrize("counter, irq_on, counting, dots", [
    (0, True, True, 1), (0, True, True, 3), (1, True, True, 5), (1, True, True, 9), (100, True, True, 300),
    (100, True, True, 303), (100, True, True, 305), (0xFFFF, True, True, 3 * 65536 + 2), (5, False, True, 100),
    (5, True, False, 100), (2, True, True, 3 * 70000),
])
def test_fme7_counter_over_a_run_of_dots(fme7, run, counter, irq_on, counting, dots):
    board = t.rom(fme7).mapper
    board.irqCounter, board.irqEnabled, board.counterEnabled = counter, irq_on, counting
    start = t.ppu(fme7).totalCycles
    (t.runPpuDots if run == "dot by dot" else t.runPpuSpan)(fme7, dots)
    expected, irq = fme7_by_the_rule(counter, irq_on, counting, start, dots)
    assert (board.irqCounter, t.cpu(fme7).irqPending) == (expected, int(irq))


@pytest.mark.parametrize("count", [0, 1, 2, 200, 1000, 30000])
def test_fme7_irq_comes_count_plus_one_cycles_after_the_enabling_write(make_nes, count):
    """The write takes effect where its instruction begins (the PPU is
    brought up to there); the IRQ is raised on the dot that completes the
    count + 1st CPU cycle after."""
    source = program(["LDA #$0E", "STA $8000", f"LDA #${count & 0xFF:02X}", "STA $A000", "LDA #$0F", "STA $8000",
                      f"LDA #${count >> 8:02X}", "STA $A000", "LDA #$0D", "STA $8000", "LDA #$81",
                      "enable: STA $A000", "wait: JMP wait"])
    image, _, _ = cartridge(source, 69, 128, 128)
    nes = make_nes(image)
    begin, before, after = step_to_irq(nes, assemble(source, 0xE000)[1]["enable"])
    assert before < 3 * (begin + count + 1) <= after


# The counter rewritten while it runs, now and then to a small value, and
# the IRQ enabled and acknowledged: the frame loop's lagging PPU must raise
# IRQ at the very instruction the dot-by-dot models raise it at.
FME7_IRQ_TRAFFIC = """
    LDA #$1E
    STA $2001
    CLI
loop:
    INC $20
    LDA #$0E
    STA $8000
    LDA $20
    AND #$1F
    STA $A000
    LDA #$0F
    STA $8000
    LDA $20
    AND #$01
    STA $A000
    LDA #$0D
    STA $8000
    LDA #$81
    STA $A000
    LDY $20
delay:
    LDX #40
inner:
    DEX
    BNE inner
    DEY
    BNE delay
    JMP loop
"""


def test_fme7_irqs_in_the_frame_loop_agree_with_the_literal_models(make_nes):
    body = FME7_IRQ_TRAFFIC.replace("    JMP loop\n", "    JMP loop\nirqh:\n    INC $10\n    LDA #$0D\n"
                                    "    STA $8000\n    LDA #$80\n    STA $A000\n    RTI\n")
    code = "\n".join(["reset:", "SEI", "LDX #$FF", "TXS", body, "nmi: RTI"])
    image, _, _ = board_cartridge(code, 69, prg_kib=128, chr_kib=128, seed=2, irq="irqh")
    fast, literal = make_nes(image, "fast.nes"), make_nes(image, "literal.nes")
    assert t.differentialFrames(fast, literal, 20) == (20, "")
    assert fast.cpuMem()[0x10] >= 20  # IRQs were taken


# --- Every board: snapshots mid-frame, slot files ------------------------------------

FAMILY = [69, 118, 119, 206]


@pytest.mark.parametrize("mapper", FAMILY)
def test_snapshot_mid_frame_replays_the_same_frames(make_nes, mapper):
    from busy_cartridge import cartridge as busy
    expected, got = replay_after_restore(make_nes, busy(mapper), after_steps(9, 3000), frames=30)
    assert got == expected


@pytest.mark.parametrize("mapper", FAMILY)
def test_slot_round_trip_brings_back_memory_banks_registers_and_mirroring(make_nes, workdir, mapper):
    """A slot holds the CPU registers, both memory images and the board's
    block: loading it puts those back, and the mirroring follows the
    board's registers."""
    from busy_cartridge import cartridge as busy
    # A slot keeps no clock: the 5B's sound chip goes on from the CPU's cycle.
    saved, loaded = slot_round_trip(make_nes(busy(mapper)), workdir, leave_out={"fme7.soundCycle"},
                                    scramble_mirroring=mapper in (69, 118))
    assert loaded == saved
