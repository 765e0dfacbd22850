"""Konami VRC2 and VRC4 (mappers 21, 22, 23, 25): every bank register swept
through its range at each board's register addresses (by NES 2.0 submapper,
and both wirings of a number without one), with the bytes each window
shows stored to program RAM and compared with the bytes the documented
banking picks; swap mode, mirroring, the IRQ counter in both modes against
hand-counted figures and the literal models, snapshots and slot files."""
import pytest

import _quarnel_testing as t
from board_checks import after_steps, board_cartridge, program, replay_after_restore, run, slot_round_trip, step_to_irq
from nesbuild import assemble
from test_boards_mmc3_family import by_pages, page_probe, read_ppu

KIB = 1024

# (mapper, NES 2.0 submapper or None for iNES, where registers 0-3 of a
# $1000 block sit, the chip)
VARIANTS = [
    (21, 1, (0, 2, 4, 6), "vrc4"),            # VRC4a
    (21, 2, (0, 0x40, 0x80, 0xC0), "vrc4"),   # VRC4c
    (21, None, (0, 2, 4, 6), "vrc4"),
    (21, None, (0, 0x40, 0x80, 0xC0), "vrc4"),
    (22, None, (0, 2, 1, 3), "vrc2a"),
    (23, 1, (0, 1, 2, 3), "vrc4"),            # VRC4f
    (23, 2, (0, 4, 8, 12), "vrc4"),           # VRC4e
    (23, 3, (0, 1, 2, 3), "vrc2"),            # VRC2b
    (23, None, (0, 1, 2, 3), "vrc4"),
    (23, None, (0, 4, 8, 12), "vrc4"),
    (25, 1, (0, 2, 1, 3), "vrc4"),            # VRC4b
    (25, 2, (0, 8, 4, 12), "vrc4"),           # VRC4d
    (25, 3, (0, 2, 1, 3), "vrc2"),            # VRC2c
    (25, None, (0, 2, 1, 3), "vrc4"),
    (25, None, (0, 8, 4, 12), "vrc4"),
]


def variant_id(v):
    return f"{v[0]}-{'ines' if v[1] is None else 'sub' + str(v[1])}-{v[2][1]:02x}{v[2][2]:02x}"


def cartridge(source, mapper, submapper=None, prg_kib=256, chr_kib=512, vertical=False, seed=7):
    """`source` assembled into the last 8 KiB (fixed at $E000), the vectors at
    its labels; an NES 2.0 header with 8 KiB of PRG-RAM when `submapper`."""
    return board_cartridge(source, mapper, submapper, prg_kib, chr_kib, vertical, seed)


def chr_probe(n):
    return n * 0x400 + 0x155


def sweep_body(offsets):
    """PRG bank 0 (at $8000) and 1 (at $A000) through 0-31, reads to
    $6000-$605F; each CHR bank's nibbles through 0-255 (low X, high X >> 4),
    then again with the high nibble's bits 4-7 set, a read of its window to
    $6100 + 256n + X and $6900 + 256n + X."""
    body = ["LDX #0", "p0: STX $8000", "LDA $8000", "STA $6000,X", "LDA $9FFF", "STA $6020,X", "INX", "CPX #32",
            "BNE p0", "LDX #0", "p1: STX $A000", "LDA $A000", "STA $6040,X", "INX", "CPX #32", "BNE p1"]
    for high_bits, results in ((0x00, 0x6100), (0xF0, 0x6900)):
        for n in range(8):
            block = 0xB000 + (n >> 1) * 0x1000
            low, high = block + offsets[2 * (n & 1)], block + offsets[2 * (n & 1) + 1]
            label = f"c{n}{high_bits:x}"
            body += ["LDX #0", f"{label}: TXA", f"STA ${low:04X}", "LSR A", "LSR A", "LSR A", "LSR A",
                     f"ORA #${high_bits:02X}", f"STA ${high:04X}"]
            body += read_ppu(chr_probe(n)) + [f"STA ${results + 256 * n:04X},X", "INX", f"BNE {label}"]
    return body


def chr_bank(kind, low, high):
    bank = (low & 0x0F) | (high & (0x0F if kind != "vrc4" else 0x1F)) << 4
    return bank >> 1 if kind == "vrc2a" else bank


@pytest.mark.parametrize("mapper, submapper, offsets, kind", VARIANTS, ids=[variant_id(v) for v in VARIANTS])
def test_sweeps_every_bank_register_at_the_boards_addresses(make_nes, mapper, submapper, offsets, kind):
    image, prg, chr = cartridge(program(sweep_body(offsets)), mapper, submapper)
    nes = run(make_nes, image)
    ram = nes.cpuMem()
    expected = {}
    for x in range(32):
        expected[0x6000 + x] = prg[x * 8 * KIB]
        expected[0x6020 + x] = prg[x * 8 * KIB + 0x1FFF]
        expected[0x6040 + x] = prg[x * 8 * KIB]
    for high_bits, results in ((0x00, 0x6100), (0xF0, 0x6900)):
        for n in range(8):
            for x in range(256):
                bank = chr_bank(kind, x, (x >> 4) | high_bits)
                expected[results + 256 * n + x] = chr[(bank * KIB) % len(chr) + 0x155]
    wrong = {hex(a): (ram[a], b) for a, b in expected.items() if ram[a] != b}
    assert not wrong
    # The last two banks fixed at $C000 and $E000.
    assert bytes(ram[0xC000:0x10000]) == prg[-16 * KIB:]


@pytest.mark.parametrize("mapper, submapper, offsets, kind",
                         [v for v in VARIANTS if v[1] is not None or v[0] == 22],
                         ids=[variant_id(v) for v in VARIANTS if v[1] is not None or v[0] == 22])
def test_swap_mode_trades_8000_and_c000_on_vrc4_only(make_nes, mapper, submapper, offsets, kind):
    """PRG bank 0 = 5, swap mode on: $8000 the second-last bank, $C000 bank 5;
    bank 0 = 7 lands at $C000; swap mode off again puts 7 at $8000. VRC2
    takes the same write as a mirroring write and never swaps."""
    swap = 0x9000 + offsets[2]
    body = ["LDA #5", "STA $8000", "LDA #2", f"STA ${swap:04X}", "LDA $8000", "STA $10", "LDA $C000", "STA $11",
            "LDA #7", "STA $8000", "LDA $8000", "STA $12", "LDA $C000", "STA $13",
            "LDA #0", f"STA ${swap:04X}", "LDA $8000", "STA $14", "LDA $C000", "STA $15"]
    image, prg, _ = cartridge(program(body), mapper, submapper)
    nes = run(make_nes, image, 2)
    bank = [prg[k * 8 * KIB] for k in range(32)]
    if kind == "vrc4":
        expected = [bank[30], bank[5], bank[30], bank[7], bank[7], bank[30]]
    else:
        expected = [bank[5], bank[30], bank[7], bank[30], bank[7], bank[30]]
    assert list(nes.cpuMem()[0x10:0x16]) == expected


MIRRORINGS = [(0, (0, 1, 0, 1)), (1, (0, 0, 1, 1)), (2, (0, 0, 0, 0)), (3, (1, 1, 1, 1))]


@pytest.mark.parametrize("value, pages", MIRRORINGS)
@pytest.mark.parametrize("mapper, submapper, offset, kind", [(23, 1, 0, "vrc4"), (21, None, 0x40, "vrc4"),
                                                             (23, 3, 3, "vrc2"), (22, None, 1, "vrc2a")])
def test_mirroring(make_nes, mapper, submapper, offset, kind, value, pages):
    """VRC4's two bits at $9000 (and $9001); VRC2 takes bit 0 at any of
    $9000-$9003."""
    body = [f"LDA #${value:02X}", f"STA ${0x9000 + offset:04X}"] + page_probe(0, [])
    image, _, _ = cartridge(program(body), mapper, submapper, vertical=bool(value & 1))
    nes = run(make_nes, image, 3)
    if kind != "vrc4":
        pages = MIRRORINGS[value & 1][1]
    assert bytes(nes.cpuMem()[0x10:0x20]) == by_pages(pages)
    assert t.rom(nes).mapper.mirroringMode == (value if kind == "vrc4" else value & 1)


def test_header_mirroring_until_the_first_write(make_nes):
    for vertical, pages in ((True, (0, 1, 0, 1)), (False, (0, 0, 1, 1))):
        image, _, _ = cartridge(program(page_probe(0, [])), 25, vertical=vertical)
        nes = run(make_nes, image, 3)
        assert bytes(nes.cpuMem()[0x10:0x20]) == by_pages(pages)


def test_program_ram_at_6000_keeps_its_bytes(make_nes):
    body = ["LDX #0", "w: TXA", "EOR #$5A", "STA $6000,X", "STA $7F00,X", "INX", "BNE w"]
    image, _, _ = cartridge(program(body), 21, 1)
    nes = run(make_nes, image, 2)
    ram = nes.cpuMem()
    assert bytes(ram[0x6000:0x6100]) == bytes(x ^ 0x5A for x in range(256)) == bytes(ram[0x7F00:0x8000])


# --- IRQ ----------------------------------------------------------------------------

def vrc_by_the_rule(counter, latch, prescaler, enabled, cycle_mode, start, dots):
    """The counter one CPU cycle at a time (on each dot that is a multiple of
    three): in scanline mode the prescaler drops by 3 and clocks the counter
    when it reaches 0 or below, going up by 341; the counter wraps from $FF
    to the latch, raising IRQ."""
    irq = False
    for dot in range(start + 1, start + dots + 1):
        if not enabled or dot % 3:
            continue
        if not cycle_mode:
            prescaler -= 3
            if prescaler > 0:
                continue
            prescaler += 341
        if counter == 0xFF:
            counter, irq = latch, True
        else:
            counter += 1
    return counter, prescaler, irq


@pytest.fixture
def vrc4(make_nes):
    image, _, _ = cartridge(program([]), 23, 1, prg_kib=64, chr_kib=64)
    return make_nes(image)


@pytest.mark.parametrize("run_dots", ["dot by dot", "in whole runs"])
@pytest.mark.parametrize("counter, latch, prescaler, enabled, cycle_mode, dots", [
    (0xFF, 0x00, 341, True, True, 1), (0xFF, 0x00, 341, True, True, 3), (0xFE, 0x10, 341, True, True, 6),
    (0xF0, 0xF0, 341, True, True, 3 * 50), (0x00, 0xFF, 341, True, True, 3 * 1000), (0xFF, 0x00, 3, True, False, 3),
    (0xFF, 0x00, 4, True, False, 3), (0xFF, 0x00, 4, True, False, 6), (0xFE, 0x80, 341, True, False, 3 * 228),
    (0xFE, 0x80, 341, True, False, 3 * 227), (0x00, 0x00, 200, True, False, 341 * 300),
    (0xFD, 0xFE, 1, True, False, 341 * 40 + 2), (0xFF, 0x00, 1, False, False, 3000), (0xFF, 0x00, 1, False, True, 3000),
])
def test_counter_over_a_run_of_dots(vrc4, run_dots, counter, latch, prescaler, enabled, cycle_mode, dots):
    board = t.rom(vrc4).mapper
    board.irqCounter, board.irqLatch, board.prescaler = counter, latch, prescaler
    board.irqEnabled, board.irqCycleMode = enabled, cycle_mode
    start = t.ppu(vrc4).totalCycles
    (t.runPpuDots if run_dots == "dot by dot" else t.runPpuSpan)(vrc4, dots)
    expected_counter, expected_prescaler, irq = vrc_by_the_rule(counter, latch, prescaler, enabled, cycle_mode,
                                                                start, dots)
    assert (board.irqCounter, board.prescaler, t.cpu(vrc4).irqPending) == (expected_counter, expected_prescaler,
                                                                            int(irq))


# (control, latch, CPU cycles from the enabling write to IRQ), counted by
# hand: cycle mode wraps after 256 - latch cycles; scanline mode clocks
# after 114, 228, 341, 455 ... cycles (341 dots at 3 a cycle, rounded up).
IRQ_DELAYS = [(0x06, 0xFF, 1), (0x06, 0xF0, 16), (0x06, 0x00, 256), (0x02, 0xFF, 114), (0x02, 0xFE, 228),
              (0x02, 0xFD, 341), (0x02, 0xFC, 455), (0x02, 0x00, 29099)]


@pytest.mark.parametrize("control, latch, cycles", IRQ_DELAYS)
def test_irq_comes_the_hand_counted_cycles_after_the_enabling_write(make_nes, control, latch, cycles):
    source = program([f"LDA #${latch & 0x0F:02X}", "STA $F000", f"LDA #${latch >> 4:02X}", "STA $F001",
                      f"LDA #${control:02X}", "enable: STA $F002", "wait: JMP wait"])
    image, _, _ = cartridge(source, 23, 1, prg_kib=64, chr_kib=64)
    nes = make_nes(image)
    begin, before, after = step_to_irq(nes, assemble(source, 0xE000)[1]["enable"])
    assert before < 3 * (begin + cycles) <= after


def test_acknowledge_resumes_counting_as_control_bit_0_says(make_nes):
    """An IRQ handler that acknowledges: with bit 0 set the counter goes on
    from the latch and IRQs keep coming; with it clear, counting stops after
    the first."""
    for control, many in ((0x07, True), (0x06, False)):
        source = program(["LDA #$00", "STA $F000", "STA $F001", f"LDA #${control:02X}", "STA $F002", "CLI",
                          "wait: JMP wait"], irq=["INC $10", "STA $F003", "RTI"])
        image, _, _ = cartridge(source, 23, 1, prg_kib=64, chr_kib=64)
        nes = run(make_nes, image, 2)
        count = nes.cpuMem()[0x10]
        assert (count > 100) if many else (count == 1)
        assert t.rom(nes).mapper.irqEnabled == many


def test_vrc2_has_no_irq(make_nes):
    source = program(["LDA #$0F", "STA $F000", "STA $F001", "LDA #$06", "STA $F002", "CLI", "wait: JMP wait"],
                     irq=["INC $10", "RTI"])
    image, _, _ = cartridge(source, 23, 3, prg_kib=64, chr_kib=64)
    nes = run(make_nes, image, 3)
    assert nes.cpuMem()[0x10] == 0 and not t.rom(nes).mapper.irqEnabled


# The latch and control rewritten while the counter runs, in both modes,
# now and then to a near wrap: the frame loop's lagging PPU must raise IRQ
# at the very instruction the dot-by-dot models raise it at.
IRQ_TRAFFIC = """
    LDA #$1E
    STA $2001
    CLI
loop:
    INC $20
    LDA $20
    STA $F000
    LSR A
    ORA #$0C
    STA $F001
    LDA $20
    AND #$04
    ORA #$03
    STA $F002
    LDY $20
delay:
    LDX #60
inner:
    DEX
    BNE inner
    DEY
    BNE delay
    JMP loop
irqh:
    INC $10
    STA $F003
    RTI
"""


def test_irqs_in_the_frame_loop_agree_with_the_literal_models(make_nes):
    code = "\n".join(["reset:", "SEI", "LDX #$FF", "TXS", IRQ_TRAFFIC, "nmi: RTI"])
    image, _, _ = board_cartridge(code, 23, prg_kib=64, chr_kib=64, seed=2, irq="irqh")
    fast, literal = make_nes(image, "fast.nes"), make_nes(image, "literal.nes")
    assert t.differentialFrames(fast, literal, 20) == (20, "")
    assert fast.cpuMem()[0x10] >= 20  # IRQs were taken


# --- Every number: snapshots mid-frame, slot files ------------------------------------

NUMBERS = [21, 22, 23, 25]


@pytest.mark.parametrize("mapper", NUMBERS)
def test_snapshot_mid_frame_replays_the_same_frames(make_nes, mapper):
    from busy_cartridge import cartridge as busy
    expected, got = replay_after_restore(make_nes, busy(mapper), after_steps(9, 3000), frames=30)
    assert got == expected


@pytest.mark.parametrize("mapper", NUMBERS)
def test_slot_round_trip_brings_back_memory_banks_registers_and_mirroring(make_nes, workdir, mapper):
    from busy_cartridge import cartridge as busy
    saved, loaded = slot_round_trip(make_nes(busy(mapper)), workdir)
    assert loaded == saved
