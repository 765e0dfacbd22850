"""The Bandai FCG boards: 16 (the FCG-1/2 with its registers at $6000-$7FFF,
the LZ93D50 at $8000-$FFFF, both without a submapper), 153 (the LZ93D50
with 8 KiB of battery RAM and 512 KiB of PRG) and 159 (the LZ93D50 with an
X24C01). Every bank register swept through its range; mirroring; the IRQ
counter of each chip against hand-counted cycles; the serial EEPROMs
written and read back by 6502 code bit-banging their protocol, then by the
next console from the "eeprom" file; snapshots mid-transfer, slot files
and the frame loop against the literal models."""
import pytest

import _quarnel_testing as t
from board_checks import after_steps, replay_after_restore, run, slot_round_trip, step_to_irq
from board_checks import program as board_program
from nesbuild import assemble, blob, ines
from test_boards_irq import chr_window, prg_window
from test_boards_mmc3_family import by_pages, page_probe, read_ppu

KIB = 1024
RESULTS = 0x0300  # what each window showed, 256 bytes a window

# NES 2.0 header bytes 8-15: submapper 4 (FCG-1/2), submapper 5 (LZ93D50)
# with and without 256 bytes of EEPROM, 159's 128 bytes.
SUB4 = bytes([0x40, 0, 0, 0, 0, 0, 0, 0])
SUB5 = bytes([0x50, 0, 0, 0, 0, 0, 0, 0])
SUB5_24C02 = bytes([0x50, 0, 0x20, 0, 0, 0, 0, 0])
X24C01 = bytes([0x00, 0, 0x10, 0, 0, 0, 0, 0])


def cartridge(source, mapper, nes2=None, prg_kib=256, chr_kib=256, vertical=False, seed=11, battery=False):
    """`source` assembled at $C000 in the last 16 KiB of every 256 KiB
    (153's halves each end in it), the vectors at its labels."""
    code, labels = assemble(source, 0xC000)
    prg = bytearray(blob(prg_kib * KIB, seed))
    for end in range(min(prg_kib, 256) * KIB, prg_kib * KIB + 1, 256 * KIB):
        prg[end - 0x4000:end - 0x4000 + len(code)] = code
        for vector, label in ((0xFFFA, "nmi"), (0xFFFC, "reset"), (0xFFFE, "irq")):
            where = end - 0x10000 + vector
            prg[where:where + 2] = labels.get(label, labels["reset"]).to_bytes(2, "little")
    chr = blob(chr_kib * KIB, seed + 1)
    return ines(bytes(prg), chr, mapper=mapper, vertical=vertical, nes2=nes2, battery=battery), bytes(prg), chr


def program(body, irq=("RTI",)):
    return board_program(body, irq, EEPROM_ROUTINES)


# --- Bank sweeps --------------------------------------------------------------------

def sweep_body(windows):
    body = []
    for n, (write, count, read, _) in enumerate(windows):
        body += ["LDX #0", f"w{n}:"] + write
        body += read_ppu(read[1]) if isinstance(read, tuple) else [f"LDA ${read:04X}"]
        body += [f"STA ${RESULTS + 256 * n:04X},X", "INX"] + ([f"CPX #{count}"] if count < 256 else []) + [f"BNE w{n}"]
    return body


def whole(*addresses):
    return ["TXA"] + [f"STA ${a:04X}" for a in addresses]


def prg(base):
    return (whole(base + 8), 16, 0x8123, prg_window(0, 16))


def chr(base, n):
    return (whole(base + n), 256, ("ppu", n * 0x400 + 0x155), chr_window())


# (mapper, header, windows): at most five windows of 256 results fit in RAM.
SWEEPS = {
    "fcg12-low": (16, SUB4, [prg(0x6000)] + [chr(0x6000, n) for n in range(4)]),
    "fcg12-high": (16, SUB4, [chr(0x7FF0, n) for n in range(4, 8)]),
    "lz93d50-low": (16, SUB5, [prg(0x8000)] + [chr(0x8000, n) for n in range(4)]),
    "lz93d50-high": (16, SUB5_24C02, [chr(0xFFF0, n) for n in range(4, 8)]),
    "ines-both": (16, None, [prg(0x6000), chr(0x6000, 0), chr(0x8000, 1), chr(0x7FF0, 2), chr(0xBFF0, 7)]),
    "x24c01-low": (159, None, [prg(0x8000)] + [chr(0x8000, n) for n in range(4)]),
    "x24c01-high": (159, X24C01, [chr(0xC000, n) for n in range(4, 8)]),
}


@pytest.mark.parametrize("name", sorted(SWEEPS))
def test_sweeps_every_bank_register_through_its_range(make_nes, name):
    mapper, nes2, windows = SWEEPS[name]
    image, prg_bytes, chr_bytes = cartridge(program(sweep_body(windows)), mapper, nes2)
    nes = run(make_nes, image)
    ram = nes.cpuMem()
    wrong = {}
    for n, (_, count, _, expect) in enumerate(windows):
        for x in range(count):
            got, want = ram[RESULTS + 256 * n + x], expect(prg_bytes, chr_bytes, x)
            if got != want:
                wrong[(n, x)] = (got, want)
    assert not wrong, f"{len(wrong)} wrong, first {sorted(wrong.items())[:4]}"
    assert bytes(ram[0xC000:0x10000]) == prg_bytes[-16 * KIB:]


@pytest.mark.parametrize("nes2, writes, answers", [
    (SUB4, 0x8000, False),  # the FCG-1/2 ignores $8000-$FFFF
    (SUB5, 0x6000, False),  # the LZ93D50 ignores $6000-$7FFF
    (None, 0x6000, True), (None, 0x8000, True),
])
def test_each_chip_answers_only_in_its_range(make_nes, nes2, writes, answers):
    body = ["LDA #5", f"STA ${writes + 8:04X}", "LDA #9", f"STA ${writes + 3:04X}"] + read_ppu(0x0C10) + ["STA $10"]
    image, prg_bytes, chr_bytes = cartridge(program(body), 16, nes2)
    nes = run(make_nes, image, 3)
    shown = (nes.cpuMem()[0x8010], nes.cpuMem()[0x10])
    assert (shown == (prg_bytes[5 * 16 * KIB + 0x10], chr_bytes[9 * KIB + 0x10])) is answers
    assert (shown == (prg_bytes[0x10], chr_bytes[0x10])) is not answers


# 153: X 0-31 written to $8000-$8003 (bit 0 of X >> 4 the half) and $8008;
# $8000-$BFFF shows bank X of the whole ROM, $C000-$FFFF the half's last.
SWEEP_153 = ["LDA #$20", "STA $800D", "LDX #0", "w:", "TXA", "LSR A", "LSR A", "LSR A", "LSR A",
             "STA $8000", "STA $8001", "STA $8002", "STA $8003", "TXA", "STA $8008",
             "LDA $8123", "STA $0300,X", "LDA $C123", "STA $0400,X", "LDA $6000,X", "STA $0500,X",
             "TXA", "EOR #$A5", "STA $6000,X", "INX", "CPX #32", "BNE w"]


def test_153_sweeps_both_512_kib_halves(make_nes):
    image, prg_bytes, _ = cartridge(program(SWEEP_153), 153, prg_kib=512, chr_kib=0, battery=True)
    nes = run(make_nes, image)
    ram = nes.cpuMem()
    assert list(ram[0x300:0x320]) == [prg_bytes[x * 16 * KIB + 0x123] for x in range(32)]
    assert list(ram[0x400:0x420]) == [prg_bytes[((x >> 4) * 256 + 240) * KIB + 0x123] for x in range(32)]
    # The RAM, enabled by $800D bit 5, kept each byte written.
    assert list(ram[0x6000:0x6020]) == [x ^ 0xA5 for x in range(32)]
    assert list(ram[0x500:0x520]) == [0] * 32


@pytest.mark.parametrize("enable, takes", [(0x20, True), (0x00, False), (0xDF, False), (0xFF, True)])
def test_153_ram_takes_writes_only_when_enabled(make_nes, enable, takes):
    body = [f"LDA #${enable:02X}", "STA $800D", "LDX #0", "w: TXA", "EOR #$5A", "STA $6000,X", "STA $7F00,X",
            "INX", "BNE w"]
    image, _, _ = cartridge(program(body), 153, chr_kib=0)
    ram = run(make_nes, image, 2).cpuMem()
    written = bytes(x ^ 0x5A for x in range(256))
    assert (bytes(ram[0x6000:0x6100]) == written) is takes
    assert (bytes(ram[0x7F00:0x8000]) == written) is takes


def test_153_battery_keeps_its_ram_for_the_next_console(make_nes, workdir):
    image, _, _ = cartridge(program(["LDA #$20", "STA $800D", "LDA #$C3", "STA $6000", "LDA #$3C", "STA $7FFF"]),
                            153, chr_kib=0, battery=True)
    first = run(make_nes, image, 2, name="first.nes")
    assert t.storeBatteryStores(first) == 0
    saved = (workdir / "ram").read_bytes()
    assert len(saved) == 8 * KIB and (saved[0], saved[-1]) == (0xC3, 0x3C)
    reader, _, _ = cartridge(program(["LDA $6000", "STA $10", "LDA $7FFF", "STA $11"]), 153, chr_kib=0,
                             battery=True)
    second = run(make_nes, reader, 2, name="second.nes")
    assert list(second.cpuMem()[0x10:0x12]) == [0xC3, 0x3C]


# --- Mirroring ----------------------------------------------------------------------

H, V, A, B = (0, 0, 1, 1), (0, 1, 0, 1), (0, 0, 0, 0), (1, 1, 1, 1)


@pytest.mark.parametrize("mapper, nes2, address", [(16, SUB4, 0x6009), (16, SUB5, 0x8009), (16, None, 0x7FF9),
                                                   (153, None, 0xE009), (159, None, 0x8009)])
@pytest.mark.parametrize("value, pages", [(0, V), (1, H), (2, A), (3, B), (0xFD, H)])
def test_mirroring(make_nes, mapper, nes2, address, value, pages):
    body = [f"LDA #${value:02X}", f"STA ${address:04X}"] + page_probe(0, [])
    image, _, _ = cartridge(program(body), mapper, nes2, chr_kib=0 if mapper == 153 else 256)
    nes = run(make_nes, image, 3)
    assert bytes(nes.cpuMem()[0x10:0x20]) == by_pages(pages)


@pytest.mark.parametrize("vertical", [True, False])
def test_header_mirroring_until_the_first_write(make_nes, vertical):
    image, _, _ = cartridge(program(page_probe(0, [])), 16, vertical=vertical)
    nes = run(make_nes, image, 3)
    assert bytes(nes.cpuMem()[0x10:0x20]) == by_pages(V if vertical else H)


# --- IRQ: hand-counted cycles ---------------------------------------------------------

def cycles_to_irq(make_nes, image, source, limit=200_000):
    """CPU cycles from the start of the instruction at label `start` until
    the step that raised IRQ, as the range (before, after] in dots."""
    nes = make_nes(image)
    return (nes, *step_to_irq(nes, assemble(source, 0xC000)[1]["start"], limit))


# (mapper, header, the counter's place, the value): the FCG-1/2 writes the
# counter at $600B-$600C and enabling keeps it; the LZ93D50 writes a latch
# that enabling ($800A) copies. Either way IRQ comes as the count reaches 0,
# that many CPU cycles after the start of the enabling STA.
COUNTERS = [(16, SUB4, 0x6000, n) for n in (1, 2, 17, 0x0100, 0x1235)]
COUNTERS += [(16, SUB5, 0x8000, n) for n in (1, 3, 0x0040, 0x2001)]
COUNTERS += [(16, None, 0x6000, 0x0123), (16, None, 0x8000, 0x0321), (159, None, 0x8000, 0x00FF),
             (153, None, 0x8000, 0x0FED)]


@pytest.mark.parametrize("mapper, nes2, base, value", COUNTERS)
def test_irq_comes_the_hand_counted_cycles_after_enabling(make_nes, mapper, nes2, base, value):
    body = [f"LDA #${value & 0xFF:02X}", f"STA ${base + 0xB:04X}", f"LDA #${value >> 8:02X}",
            f"STA ${base + 0xC:04X}", "LDA #1", f"start: STA ${base + 0xA:04X}", "wait: JMP wait"]
    source = program(body)
    image, _, _ = cartridge(source, mapper, nes2, prg_kib=64, chr_kib=0 if mapper == 153 else 64)
    nes, begin, before, after = cycles_to_irq(make_nes, image, source)
    due = 3 * (begin + value)
    assert before < due <= after
    board = t.rom(nes).mapper
    if base == 0x8000:
        assert board.irqLatch == value  # the latch stays for the next enabling write


@pytest.mark.parametrize("mapper, nes2, base", [(16, SUB4, 0x6000), (16, SUB5, 0x8000)])
def test_counter_written_while_counting(make_nes, mapper, nes2, base):
    """Counting from $4000, then $00 written to $x00C and $10 to $x00B: the
    FCG-1/2 counts on from $0010, the LZ93D50 keeps counting from where it
    was."""
    body = ["LDA #$00", f"STA ${base + 0xB:04X}", "LDA #$40", f"STA ${base + 0xC:04X}", "LDA #1",
            f"STA ${base + 0xA:04X}", "LDA #$00", f"STA ${base + 0xC:04X}", "LDA #$10",
            f"start: STA ${base + 0xB:04X}", "wait: JMP wait"]
    source = program(body)
    image, _, _ = cartridge(source, mapper, nes2, prg_kib=64, chr_kib=64)
    nes, begin, before, after = cycles_to_irq(make_nes, image, source)
    if base == 0x6000:
        assert before < 3 * (begin + 0x10) <= after
    else:
        # Enabled at $4000 by the STA that began 4 + 2 + 4 + 2 cycles
        # before `start`'s.
        assert before < 3 * (begin - 12 + 0x4000) <= after
        assert t.rom(nes).mapper.irqLatch == 0x0010


def test_enabling_at_zero_raises_irq_at_once_and_counting_wraps(make_nes):
    """The LZ93D50 enabled with a latch of 0: IRQ with the enabling write
    itself; cleared, the next comes as the count wraps back to 0, 65536
    cycles on."""
    body = ["LDA #0", "STA $800B", "STA $800C", "LDA #1", "start: STA $800A", "wait: JMP wait"]
    source = program(body)
    image, _, _ = cartridge(source, 16, SUB5, prg_kib=64, chr_kib=64)
    nes = make_nes(image)
    labels = assemble(source, 0xC000)[1]
    cpu, ppu = t.cpu(nes), t.ppu(nes)
    while cpu.PC != labels["start"]:
        t.step(nes)
    assert not cpu.irqPending
    begin = cpu.cycles
    t.step(nes)
    assert cpu.irqPending and cpu.PC == labels["wait"]
    cpu.irqPending = 0
    before = ppu.totalCycles
    while not cpu.irqPending:
        before = ppu.totalCycles
        t.step(nes)
        assert cpu.cycles - begin < 70_000, "no IRQ"
    assert before < 3 * (begin + 0x10000) <= ppu.totalCycles


# --- The serial EEPROMs ---------------------------------------------------------------

# $800D: bit 5 SCL, bit 6 SDA, bit 7 releases SDA for the EEPROM to drive;
# $6000 bit 4 the EEPROM's output. $00 the byte, $01 the count of acks
# seen, stored from $0500.
EEPROM_ROUTINES = [
    "i2c_start: LDA #$40", "STA $800D", "LDA #$60", "STA $800D", "LDA #$20", "STA $800D", "LDA #$00",
    "STA $800D", "RTS",
    "i2c_stop: LDA #$00", "STA $800D", "LDA #$20", "STA $800D", "LDA #$60", "STA $800D", "RTS",
    # A out, most significant bit first; the EEPROM's acknowledge (0 when
    # given) stored at $0500 + the count in $01.
    "i2c_send: STA $00", "LDX #8",
    "sbit: LDA #$00", "ASL $00", "BCC s0", "LDA #$40", "s0: STA $800D", "ORA #$20", "STA $800D", "AND #$40",
    "STA $800D", "DEX", "BNE sbit",
    "LDA #$80", "STA $800D", "LDA #$A0", "STA $800D", "LDA $6000", "AND #$10", "LDX $01", "STA $0500,X",
    "INC $01", "LDA #$80", "STA $800D", "RTS",
    # A byte in, into $00 and A; carry set on entry acknowledges it (more
    # to come), clear leaves it unacknowledged (the last).
    "i2c_recv: PHP", "LDX #8",
    "rbit: LDA #$A0", "STA $800D", "LDA $6000", "AND #$10", "CMP #$10", "ROL $00", "LDA #$80", "STA $800D",
    "DEX", "BNE rbit",
    "PLP", "BCC nack", "LDA #$00", "STA $800D", "LDA #$20", "STA $800D", "LDA #$00", "STA $800D",
    "LDA $00", "RTS",
    "nack: LDA #$80", "STA $800D", "LDA #$A0", "STA $800D", "LDA #$80", "STA $800D", "LDA $00", "RTS",
]


def send(*values):
    out = []
    for v in values:
        out += [f"LDA #${v:02X}", "JSR i2c_send"]
    return out


def receive(count, to):
    """`count` bytes in a sequential read, stored from `to`."""
    n = f"{to:04x}"
    out = ["LDY #0", f"recv{n}: CPY #{count - 1}", f"BEQ last{n}", "SEC", f"BCS more{n}", f"last{n}: CLC",
           f"more{n}: JSR i2c_recv", f"STA ${to:04X},Y", "INY", f"CPY #{count}", f"BNE recv{n}"]
    return out


DATA = [0x5A, 0x00, 0xFF, 0x81, 0x3C, 0x7E, 0x12, 0xC9, 0x66, 0x99]


def write_24c02(address, values):
    return ["JSR i2c_start"] + send(0xA0, address, *values) + ["JSR i2c_stop"]


def read_24c02(address, count, to):
    """A write of the word address, then a repeated start and the read."""
    return (["JSR i2c_start"] + send(0xA0, address) + ["JSR i2c_start"] + send(0xA1) + receive(count, to)
            + ["JSR i2c_stop"])


def write_x24c01(address, values):
    return ["JSR i2c_start"] + send(address << 1, *values) + ["JSR i2c_stop"]


def read_x24c01(address, count, to):
    return ["JSR i2c_start"] + send(address << 1 | 1) + receive(count, to) + ["JSR i2c_stop"]


# (mapper, header, size, write lines, read lines, the bytes the write leaves
# from its address on, the acknowledges the program sees): ten bytes into
# an 8-byte page of the 24C02 at $10 wrap to $10-$11; four-byte pages of
# the X24C01 at $24. Each reads 16 bytes back from the page's start.
def eeprom_cases():
    page8 = list(DATA[8:10]) + list(DATA[2:8])
    page4 = list(DATA[4:6]) + list(DATA[2:4])  # six bytes at $24 wrap within $24-$27
    return {
        "24c02": (16, SUB5_24C02, 256, write_24c02(0x10, DATA), read_24c02(0x10, 16, 0x0300), 0x10,
                  page8 + [0] * 8, [0] * 12 + [0] * 3),
        "24c02-ines": (16, None, 256, write_24c02(0x10, DATA), read_24c02(0x10, 16, 0x0300), 0x10,
                       page8 + [0] * 8, [0] * 12 + [0] * 3),
        "x24c01": (159, None, 128, write_x24c01(0x24, DATA[:6]), read_x24c01(0x24, 16, 0x0300), 0x24,
                   page4 + [0] * 12, [0] * 7 + [0]),
    }


EEPROM = eeprom_cases()


def eeprom_image(case, lines):
    mapper, nes2 = EEPROM[case][:2]
    return cartridge(program(["LDA #0", "STA $01"] + lines), mapper, nes2, prg_kib=64, chr_kib=64)[0]


@pytest.mark.parametrize("case", sorted(EEPROM))
def test_eeprom_written_and_read_back_then_by_the_next_console(make_nes, workdir, case):
    mapper, nes2, size, write, read, address, expected, acks = EEPROM[case]
    first = run(make_nes, eeprom_image(case, write + read), 3, name="first.nes")
    ram = first.cpuMem()
    assert list(ram[0x300:0x310]) == expected
    assert list(ram[0x500:0x500 + len(acks)]) == acks  # every byte acknowledged
    assert ram[0x01] == len(acks)
    assert t.storeBatteryStores(first) == 0
    saved = (workdir / "eeprom").read_bytes()
    assert len(saved) == size
    assert list(saved[address:address + 16]) == expected
    assert saved.count(0) == size - sum(1 for b in expected if b)
    del first
    second = run(make_nes, eeprom_image(case, read), 3, name="second.nes")
    assert list(second.cpuMem()[0x300:0x310]) == expected


def test_24c02_answers_only_its_device_code(make_nes):
    """$B0 is not the 24C02's code ($A0-$AF): no acknowledge, and it ignores
    the bytes after; a current-address read then finds the address where
    the last write left it."""
    lines = (write_24c02(0x40, [0x11, 0x22]) + ["JSR i2c_start"] + send(0xB0, 0x40, 0x99) + ["JSR i2c_stop"]
             + ["JSR i2c_start"] + send(0xA1) + receive(2, 0x0300) + ["JSR i2c_stop"]
             + read_24c02(0x40, 3, 0x0310))
    nes = run(make_nes, eeprom_image("24c02", lines), 3)
    ram = nes.cpuMem()
    acks = list(ram[0x500:0x500 + int(ram[0x01])])
    assert acks == [0, 0, 0, 0, 0x10, 0x10, 0x10, 0, 0, 0, 0]
    assert list(ram[0x310:0x313]) == [0x11, 0x22, 0x00]
    assert list(ram[0x300:0x302]) == [0x00, 0x00]  # $42 on: not written


def test_eeprom_output_reads_at_every_address_of_6000_7fff(make_nes):
    """Bit 4 of the whole range is the EEPROM's output: high while it
    releases the line, low while it acknowledges."""
    lines = (["LDA $6000", "STA $10", "LDA $7FFF", "STA $11", "JSR i2c_start"]
             + send(0xA0)[:1] + ["STA $00", "LDX #8", "b: LDA #$00", "STA $800D", "LDA #$20", "STA $800D",
                                 "LDA #$00", "STA $800D", "DEX", "BNE b"]
             + ["LDA $6000", "STA $12", "LDA $7ABC", "STA $13", "LDA #$80", "STA $800D", "LDA $6FFF", "STA $14"])
    nes = run(make_nes, eeprom_image("24c02", lines), 2)
    # The eight zero bits made $00, not the device code: no acknowledge.
    assert list(nes.cpuMem()[0x10:0x15]) == [0x10, 0x10, 0x10, 0x10, 0x10]
    lines = (["JSR i2c_start", "LDA #$A0", "STA $00", "LDX #8",
              "b: LDA #$00", "ASL $00", "BCC z", "LDA #$40", "z: STA $800D", "ORA #$20", "STA $800D", "AND #$40",
              "STA $800D", "DEX", "BNE b", "LDA $6000", "STA $12", "LDA $7ABC", "STA $13"])
    nes = run(make_nes, eeprom_image("24c02", lines), 2, name="acked.nes")
    assert list(nes.cpuMem()[0x12:0x14]) == [0x00, 0x00]


def test_boards_without_eeprom_keep_no_file(make_nes, workdir):
    image, _, _ = cartridge(program(["LDA #$60", "STA $800D"]), 16, SUB5, prg_kib=64, chr_kib=64)
    nes = run(make_nes, image, 2)
    assert t.storeBatteryStores(nes) == 0
    assert not (workdir / "eeprom").exists()
    assert nes.cpuMem()[0x6000] == 0


@pytest.mark.parametrize("case", sorted(EEPROM))
def test_snapshot_mid_transfer_restores_it_exactly(make_nes, case):
    """A snapshot taken in the middle of the read, three bits into a byte:
    the console restored from it reads the same bytes and ends in the same
    state as the one that went on."""
    mapper, nes2, size, write, read, address, expected, acks = EEPROM[case]
    image = eeprom_image(case, write + read)
    a = make_nes(image, "a.nes")
    board = t.rom(a).mapper
    while not (board.eepromPhase == 4 and board.eepromAddress == address + 5 and board.eepromBitCount == 3):
        t.step(a)
        assert t.cpu(a).cycles < 2_000_000, "the read never got there"
    snap = a.snapshot()
    for _ in range(3):
        a.runFrame()
    b = make_nes(image, "b.nes")
    b.restore(snap)
    for _ in range(3):
        b.runFrame()
    assert list(b.cpuMem()[0x300:0x310]) == expected
    assert bytes(a.cpuMem()) == bytes(b.cpuMem())
    assert a.snapshot()[16:] == b.snapshot()[16:]
    # Restored into a console that had gone on, mid-transfer again.
    a.restore(snap)
    assert (board.eepromPhase, board.eepromBitCount) == (4, 3)


# --- The frame loop, snapshots and slot files -------------------------------------------

NUMBERS = [16, 153, 159]


@pytest.mark.parametrize("mapper", NUMBERS)
def test_busy_frames_agree_with_the_literal_models(make_nes, mapper):
    from busy_cartridge import cartridge as busy
    fast, literal = make_nes(busy(mapper), "fast.nes"), make_nes(busy(mapper), "literal.nes")
    assert t.differentialFrames(fast, literal, 12) == (12, "")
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


@pytest.mark.parametrize("mapper", NUMBERS)
def test_600_frames_of_the_busy_cartridge(make_nes, mapper):
    """As many NMIs as the same program on NROM takes, and IRQs besides."""
    from busy_cartridge import cartridge as busy
    nes = run(make_nes, busy(mapper))
    plain = run(make_nes, busy(0), name="nrom.nes")
    ram = nes.cpuMem()
    assert ram[0x20] == plain.cpuMem()[0x20]
    assert ram[0x22] > 0
