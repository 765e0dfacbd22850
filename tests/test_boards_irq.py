"""The boards with IRQ counters: Jaleco SS88006 (18), Taito TC0690 (48),
Tengen RAMBO-1 (64), Konami VRC7 (85) and Namco 175/340 (210). Every bank
register swept through its range with the bytes each window shows stored to
RAM and compared with the bytes the documented banking picks; mirroring,
PRG-RAM gating, the IRQ counters against hand-counted cycles and lines and
against a model of their rule over runs of dots, the frame loop against the
literal models, snapshots mid-frame and slot files with a counter running."""
import pytest

import _quarnel_testing as t
from board_checks import after_steps, board_cartridge, program, replay_after_restore, run, slot_round_trip, step_to_irq
from nesbuild import assemble
from test_boards_mmc3_family import by_pages, page_probe, read_ppu

KIB = 1024
RESULTS = 0x6000  # where the sweeps store what each window showed, 256 bytes a window


# --- Bank sweeps --------------------------------------------------------------------

def store(address):
    return [f"STA ${address:04X}"]


def nibbles(low, high):
    """X written as two nibbles: the low one to `low`, the high to `high`."""
    return ["TXA", f"STA ${low:04X}", "LSR A", "LSR A", "LSR A", "LSR A", f"STA ${high:04X}"]


def whole(address, select=None):
    return ([f"LDA #${select:02X}", "STA $8000"] if select is not None else []) + ["TXA", f"STA ${address:04X}"]


def prg_window(at, kib=8):
    return lambda prg, chr, bank: prg[(bank * kib * KIB) % len(prg) + 0x123]


def chr_window(kib=1, half=None):
    def expect(prg, chr, bank):
        if half is not None:
            bank = (bank & ~1) | half
        return chr[(bank * kib * KIB) % len(chr) + 0x155]
    return expect


# (name, NES 2.0 submapper, setup lines, windows): each window is (the lines
# that write X to the register, how many values, the read: a CPU address or
# ("ppu", address), the expected byte for bank X).
SS88006 = [(nibbles(0x8000 + 2 * (n & 1) + 0x1000 * (n >> 1), 0x8001 + 2 * (n & 1) + 0x1000 * (n >> 1)), 64,
            0x8123 + 0x2000 * n, prg_window(0)) for n in range(3)]
SS88006 += [(nibbles(0xA000 + 0x1000 * (n >> 1) + 2 * (n & 1), 0xA001 + 0x1000 * (n >> 1) + 2 * (n & 1)), 256,
             ("ppu", n * 0x400 + 0x155), chr_window()) for n in range(8)]
TC0690 = [(whole(0x8000 + n), 64, 0x8123 + 0x2000 * n, prg_window(0)) for n in range(2)]
TC0690 += [(whole(0x8002 + n), 256, ("ppu", n * 0x800 + 0x155), chr_window(2)) for n in range(2)]
TC0690 += [(whole(0xA000 + n), 256, ("ppu", 0x1000 + n * 0x400 + 0x155), chr_window()) for n in range(4)]
# RAMBO-1 in 1 KiB mode, PRG mode 0: R6 $8000, R7 $A000, RF $C000; R0, R8,
# R1, R9 at $0000-$0C00, R2-R5 at $1000-$1C00. Then 2 KiB mode's R0 seen
# through both its halves.
RAMBO = [(whole(0x8001, 0x20 | r), 256, 0x8123 + 0x2000 * n, prg_window(0)) for n, r in enumerate((6, 7, 15))]
RAMBO += [(whole(0x8001, 0x20 | r), 256, ("ppu", n * 0x400 + 0x155), chr_window())
          for n, r in enumerate((0, 8, 1, 9, 2, 3, 4, 5))]
RAMBO += [(whole(0x8001, 0x00), 256, ("ppu", half * 0x400 + 0x155), chr_window(1, half)) for half in (0, 1)]


def vrc7(second):
    windows = [(whole(address), 64, 0x8123 + 0x2000 * n, prg_window(0))
               for n, address in enumerate((0x8000, 0x8000 + second, 0x9000))]
    windows += [(whole(0xA000 + 0x1000 * (n >> 1) + second * (n & 1)), 256, ("ppu", n * 0x400 + 0x155),
                 chr_window()) for n in range(8)]
    return windows


NAMCO = [(whole(0x8000 + 0x800 * n + 0x7FF * (n & 1)), 256, ("ppu", n * 0x400 + 0x155), chr_window())
         for n in range(8)]
NAMCO += [(whole(0xE000 + 0x800 * n), 64, 0x8123 + 0x2000 * n, prg_window(0)) for n in range(3)]

SWEEPS = {
    "ss88006": (18, None, ["LDA #3", "STA $9002"], SS88006, 0xE000),
    "tc0690": (48, None, [], TC0690, 0xC000),
    "rambo1": (64, None, [], RAMBO, 0xE000),
    "vrc7b": (85, 1, ["LDA #$40", "STA $E000"], vrc7(0x08), 0xE000),
    "vrc7a": (85, 2, ["LDA #$40", "STA $E000"], vrc7(0x10), 0xE000),
    "vrc7-ines-a3": (85, None, ["LDA #$40", "STA $E000"], vrc7(0x08), 0xE000),
    "vrc7-ines-a4": (85, None, ["LDA #$40", "STA $E000"], vrc7(0x10), 0xE000),
    "namco175": (210, 1, ["LDA #1", "STA $C000"], NAMCO, 0xE000),
}


def sweep_body(setup, windows):
    body = list(setup)
    for n, (write, count, read, _) in enumerate(windows):
        body += ["LDX #0", f"w{n}:"] + write
        if isinstance(read, tuple):
            body += read_ppu(read[1])
        else:
            body += [f"LDA ${read:04X}"]
        body += [f"STA ${RESULTS + 256 * n:04X},X", "INX"]
        body += ([f"CPX #{count}"] if count < 256 else []) + [f"BNE w{n}"]
    return body


@pytest.mark.parametrize("name", sorted(SWEEPS))
def test_sweeps_every_bank_register_through_its_range(make_nes, name):
    mapper, submapper, setup, windows, origin = SWEEPS[name]
    image, prg, chr = board_cartridge(program(sweep_body(setup, windows)), mapper, submapper, origin=origin)
    nes = run(make_nes, image)
    ram = nes.cpuMem()
    wrong = {}
    for n, (_, count, _, expect) in enumerate(windows):
        for x in range(count):
            got, want = ram[RESULTS + 256 * n + x], expect(prg, chr, x)
            if got != want:
                wrong[(n, x)] = (got, want)
    assert not wrong, f"{len(wrong)} wrong, first {sorted(wrong.items())[:4]}"
    # The fixed banks: the last 8 KiB (16 KiB on the TC0690).
    fixed = 0x10000 - origin
    assert bytes(ram[origin:0x10000]) == prg[-fixed:]


def test_rambo1_modes_trade_prg_and_chr_halves(make_nes):
    """Select bit 6 puts RF at $8000 and R6 at $C000; bit 7 moves R0's
    1 KiB bank to $1000 and R2's to $0000."""
    body = ["LDA #$06", "STA $8000", "LDA #5", "STA $8001", "LDA #$0F", "STA $8000", "LDA #9", "STA $8001",
            "LDA #$20", "STA $8000", "LDA #40", "STA $8001", "LDA #$22", "STA $8000", "LDA #70", "STA $8001",
            "LDA #$40", "STA $8000", "LDA $8000", "STA $10", "LDA $C000", "STA $11",
            "LDA #$A0", "STA $8000"] + read_ppu(0x1155) + ["STA $12"] + read_ppu(0x0155) + ["STA $13"]
    image, prg, chr = board_cartridge(program(body), 64)
    nes = run(make_nes, image, 3)
    assert list(nes.cpuMem()[0x10:0x14]) == [prg[9 * 8 * KIB], prg[5 * 8 * KIB], chr[40 * KIB + 0x155],
                                             chr[70 * KIB + 0x155]]


# --- Mirroring ----------------------------------------------------------------------

H, V, A, B = (0, 0, 1, 1), (0, 1, 0, 1), (0, 0, 0, 0), (1, 1, 1, 1)
MIRRORINGS = [
    (18, None, 0xF002, 0, H), (18, None, 0xF002, 1, V), (18, None, 0xF002, 2, A), (18, None, 0xF002, 3, B),
    (48, None, 0xE000, 0x40, H), (48, None, 0xE000, 0xBF, V),
    (64, None, 0xA000, 1, H), (64, None, 0xA000, 0, V),
    (85, 1, 0xE000, 0, V), (85, 2, 0xE000, 1, H), (85, None, 0xE000, 2, A), (85, None, 0xE000, 3, B),
    (210, 2, 0xE000, 0x00, A), (210, 2, 0xE000, 0x40, V), (210, 2, 0xE000, 0x80, B), (210, 2, 0xE000, 0xC0, H),
    (210, 1, 0xE000, 0xC0, V),   # the 175's mirroring is wired: the header's (vertical here)
    (210, None, 0xE000, 0xC0, H),  # bit 6 or 7 at $E000 makes the unnamed board a 340
    (210, None, 0xE000, 0x3F, V),
]


@pytest.mark.parametrize("mapper, submapper, address, value, pages", MIRRORINGS)
def test_mirroring(make_nes, mapper, submapper, address, value, pages):
    body = [f"LDA #${value:02X}", f"STA ${address:04X}"] + page_probe(0, [])
    image, _, _ = board_cartridge(program(body), mapper, submapper, vertical=True, origin=0xE000)
    nes = run(make_nes, image, 3)
    assert bytes(nes.cpuMem()[0x10:0x20]) == by_pages(pages)


@pytest.mark.parametrize("mapper, vertical", [(18, True), (18, False), (48, True), (48, False), (64, False),
                                              (85, True), (210, False)])
def test_header_mirroring_until_the_first_write(make_nes, mapper, vertical):
    image, _, _ = board_cartridge(program(page_probe(0, [])), mapper, vertical=vertical)
    nes = run(make_nes, image, 3)
    assert bytes(nes.cpuMem()[0x10:0x20]) == by_pages(V if vertical else H)


# --- PRG RAM ------------------------------------------------------------------------

# (mapper, submapper, the lines before the write, whether $6000 takes it)
PRG_RAM = [
    (18, None, ["LDA #3", "STA $9002"], True), (18, None, ["LDA #1", "STA $9002"], False),
    (18, None, ["LDA #2", "STA $9002"], False), (18, None, [], False),
    (85, 1, ["LDA #$40", "STA $E000"], True), (85, 1, ["LDA #$BF", "STA $E000"], False),
    (210, 1, ["LDA #1", "STA $C000"], True), (210, 1, ["LDA #$FE", "STA $C000"], False),
    (210, 2, ["LDA #1", "STA $C000"], False),
    (48, None, [], True), (64, None, [], True),
]


@pytest.mark.parametrize("mapper, submapper, setup, takes", PRG_RAM)
def test_program_ram_takes_writes_only_when_enabled(make_nes, mapper, submapper, setup, takes):
    body = setup + ["LDX #0", "w: TXA", "EOR #$5A", "STA $6000,X", "STA $7F00,X", "INX", "BNE w"]
    image, _, _ = board_cartridge(program(body), mapper, submapper, origin=0xE000)
    nes = run(make_nes, image, 2)
    ram = nes.cpuMem()
    written = bytes(x ^ 0x5A for x in range(256))
    assert (bytes(ram[0x6000:0x6100]) == written) is takes
    assert (bytes(ram[0x7F00:0x8000]) == written) is takes


# --- IRQ: hand-counted cycles ---------------------------------------------------------

def cycles_to_irq(make_nes, image, source):
    """CPU cycles from the start of the instruction at label `start` until
    the step that raised IRQ, as the range (before, after] in dots."""
    nes = make_nes(image)
    return (nes, *step_to_irq(nes, assemble(source, 0xE000)[1]["start"]))


# (control, reload, CPU cycles from the start of the STA $F001 to IRQ):
# the counting bits' value plus one.
SS88006_DELAYS = [(0x01, 0x0000, 1), (0x01, 0x0010, 17), (0x09, 0x1235, 6), (0x05, 0xAB40, 65),
                  (0x03, 0xF100, 257), (0x01, 0x0400, 1025)]


@pytest.mark.parametrize("control, reload, cycles", SS88006_DELAYS)
def test_ss88006_irq_comes_the_hand_counted_cycles_after_the_enabling_write(make_nes, control, reload, cycles):
    body = []
    for n in range(4):
        body += [f"LDA #${(reload >> (4 * n)) & 0xF:02X}", f"STA ${0xE000 + n:04X}"]
    body += ["STA $F000", f"LDA #${control:02X}", "start: STA $F001", "wait: JMP wait"]
    source = program(body)
    image, _, _ = board_cartridge(source, 18, prg_kib=64, chr_kib=64)
    nes, begin, before, after = cycles_to_irq(make_nes, image, source)
    due = 3 * (begin + cycles)
    assert before < due <= after
    # The held bits stay as loaded.
    held = {0x09: 0xFFF0, 0x05: 0xFF00, 0x03: 0xF000, 0x01: 0}[control]
    assert t.rom(nes).mapper.irqCounter & held == reload & held


# (latch, CPU cycles from the start of the STA $C001 to IRQ): the first
# clock loads latch + 1 and each later one counts down to 0, a clock every
# fourth cycle: 4 x (latch + 2).
RAMBO_DELAYS = [(0, 8), (1, 12), (10, 48), (255, 1028)]


@pytest.mark.parametrize("latch, cycles", RAMBO_DELAYS)
def test_rambo1_cycle_mode_irq_comes_the_hand_counted_cycles_after_the_reload(make_nes, latch, cycles):
    body = [f"LDA #${latch:02X}", "STA $C000", "STA $E001", "LDA #1", "start: STA $C001", "wait: JMP wait"]
    source = program(body)
    image, _, _ = board_cartridge(source, 64, prg_kib=64, chr_kib=64)
    _, begin, before, after = cycles_to_irq(make_nes, image, source)
    assert before < 3 * (begin + cycles) <= after


# --- IRQ: hand-counted lines ----------------------------------------------------------

# Set up in vertical blank with rendering on: the first clock comes at dot
# 256 of the pre-render line, then one each line. The MMC3's counter (and
# the TC0690's, whose latch is written inverted) reloads to the latch at the
# first clock and reaches 0 `latch` clocks later: line latch - 1. RAMBO-1
# loads latch + 1 and so reaches 0 a line later: line latch.
LINE_CASES = [(48, ["LDA #${:02X}".format(0xFF ^ 10), "STA $C000", "STA $C001", "STA $C002"], 9),
              (48, ["LDA #${:02X}".format(0xFF ^ 100), "STA $C000", "STA $C001", "STA $C002"], 99),
              (64, ["LDA #10", "STA $C000", "LDA #0", "STA $C001", "STA $E001"], 10),
              (64, ["LDA #100", "STA $C000", "LDA #0", "STA $C001", "STA $E001"], 100)]


@pytest.mark.parametrize("mapper, setup, line", LINE_CASES)
def test_scanline_irq_comes_on_the_hand_counted_line(make_nes, mapper, setup, line):
    body = ["v1: BIT $2002", "BPL v1", "v2: BIT $2002", "BPL v2"] + setup + ["LDA #$18", "STA $2001",
                                                                          "wait: JMP wait"]
    image, _, _ = board_cartridge(program(body), mapper, prg_kib=64, chr_kib=64, origin=0xE000)
    nes = make_nes(image)
    cpu, ppu = t.cpu(nes), t.ppu(nes)
    for _ in range(300_000):
        t.step(nes)
        if cpu.irqPending:
            break
    assert cpu.irqPending
    # Raised at dot 256, seen after the instruction that spans it.
    assert (ppu.scanline, 256 <= ppu.cycle < 256 + 3 * 7) == (line, True)


# --- IRQ: the counters over runs of dots against their rule -----------------------------

def ss88006_by_the_rule(counter, control, start, dots):
    mask = 0x000F if control & 8 else 0x00FF if control & 4 else 0x0FFF if control & 2 else 0xFFFF
    irq = False
    for dot in range(start + 1, start + dots + 1):
        if not control & 1 or dot % 3:
            continue
        low = counter & mask
        irq |= low == 0
        counter = (counter & ~mask) | ((low - 1) & mask)
    return counter, irq


@pytest.mark.parametrize("run_dots", ["dot by dot", "in whole runs"])
@pytest.mark.parametrize("counter, control, dots", [
    (0x0000, 1, 1), (0x0000, 1, 3), (0x0001, 1, 6), (0x1234, 1, 3 * 0x1234), (0x1234, 1, 3 * 0x1235),
    (0xABC3, 9, 3 * 40), (0xAB03, 5, 3 * 1000), (0x5003, 3, 3 * 5000), (0x0000, 0, 3000), (0xFFFF, 1, 341 * 262),
])
def test_ss88006_counter_over_a_run_of_dots(make_nes, run_dots, counter, control, dots):
    image, _, _ = board_cartridge(program([]), 18, prg_kib=64, chr_kib=64)
    nes = make_nes(image)
    board = t.rom(nes).mapper
    board.irqCounter, board.irqControl = counter, control
    start = t.ppu(nes).totalCycles
    (t.runPpuDots if run_dots == "dot by dot" else t.runPpuSpan)(nes, dots)
    expected, irq = ss88006_by_the_rule(counter, control, start, dots)
    assert (board.irqCounter, t.cpu(nes).irqPending) == (expected, int(irq))


def rambo_by_the_rule(counter, latch, reload, enabled, prescaler, start, dots):
    irq = False
    for dot in range(start + 1, start + dots + 1):
        if dot % 3:
            continue
        prescaler += 1
        if prescaler < 4:
            continue
        prescaler = 0
        if reload:
            counter, reload = latch + 1, False
        elif counter == 0:
            counter = latch
        else:
            counter -= 1
            irq |= counter == 0 and enabled
    return counter, reload, prescaler, irq


@pytest.mark.parametrize("run_dots", ["dot by dot", "in whole runs"])
@pytest.mark.parametrize("counter, latch, reload, enabled, prescaler, dots", [
    (1, 0, False, True, 3, 3), (1, 0, False, True, 2, 3), (0, 5, True, True, 0, 3 * 4 * 7),
    (0, 5, True, True, 0, 3 * 4 * 8), (3, 0, False, True, 1, 3 * 4 * 10), (0, 0, True, True, 0, 3 * 4 * 50),
    (200, 7, False, True, 2, 341 * 262), (200, 7, False, False, 2, 341 * 262), (256, 255, False, True, 0, 3 * 4 * 256),
])
def test_rambo1_cycle_counter_over_a_run_of_dots(make_nes, run_dots, counter, latch, reload, enabled, prescaler,
                                                dots):
    """The watch-dot hook counts the cycle of each dot 256 and the run the
    rest: neither may count one twice."""
    image, _, _ = board_cartridge(program([]), 64, prg_kib=64, chr_kib=64)
    nes = make_nes(image)
    board = t.rom(nes).mapper
    board.irqCycleMode = True
    board.irqCounter, board.irqLatch, board.irqReload = counter, latch, reload
    board.irqEnabled, board.prescaler = enabled, prescaler
    start = t.ppu(nes).totalCycles
    (t.runPpuDots if run_dots == "dot by dot" else t.runPpuSpan)(nes, dots)
    expected = rambo_by_the_rule(counter, latch, reload, enabled, prescaler, start, dots)
    got = (board.irqCounter, board.irqReload, board.prescaler, bool(t.cpu(nes).irqPending))
    assert got == expected


# --- VRC7's sound registers ------------------------------------------------------------

def test_vrc7_keeps_its_sound_register_writes_as_plain_bytes(make_nes):
    body = []
    for reg, value in ((0x00, 0x21), (0x10, 0x80), (0x20, 0x1F), (0x35, 0x77)):
        body += [f"LDA #${reg:02X}", "STA $9010", f"LDA #${value:02X}", "STA $9030"]
    image, prg, _ = board_cartridge(program(body), 85, 2, prg_kib=64, chr_kib=64)
    nes = run(make_nes, image, 2)
    block = t.writeStateBlock(nes)
    assert (block[18 + 0x00], block[18 + 0x10], block[18 + 0x20], block[18 + 0x35]) == (0x21, 0x80, 0x1F, 0x77)
    assert t.rom(nes).mapper.audioSelect == 0x35
    # The sound writes switch no bank: $C000 still shows bank 0.
    assert nes.cpuMem()[0xC123] == prg[0x123]


# --- The frame loop, snapshots and slot files ---------------------------------------------

NUMBERS = [18, 48, 64, 85, 210]


@pytest.mark.parametrize("mapper", NUMBERS)
def test_busy_frames_agree_with_the_literal_models(make_nes, mapper):
    from busy_cartridge import cartridge as busy
    fast, literal = make_nes(busy(mapper), "fast.nes"), make_nes(busy(mapper), "literal.nes")
    assert t.differentialFrames(fast, literal, 12) == (12, "")
    if mapper != 210:
        assert fast.cpuMem()[0x22] > 0  # IRQs were taken


@pytest.mark.parametrize("mapper", NUMBERS)
def test_snapshot_mid_frame_replays_the_same_frames(make_nes, mapper):
    from busy_cartridge import cartridge as busy
    expected, got = replay_after_restore(make_nes, busy(mapper), after_steps(9, 3000), frames=30)
    assert got == expected


@pytest.mark.parametrize("mapper", NUMBERS)
def test_slot_round_trip_brings_back_memory_banks_registers_and_mirroring(make_nes, workdir, mapper):
    from busy_cartridge import cartridge as busy
    saved, loaded = slot_round_trip(make_nes(busy(mapper)), workdir, steps=1234)
    assert loaded == saved
