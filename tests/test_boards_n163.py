"""Namco 163 (mapper 19): every bank register through its range, the
nametable registers, the CPU-cycle IRQ counter against hand-counted cycles
and read back, the internal RAM's auto-increment and its battery file, and
the wavetable sound: samples against the documented chip worked out here,
held levels worked out by hand, and snapshots and slots mid-note."""
import numpy as np
import pytest

import _quarnel_testing as t
from board_checks import plays_on_from_the_cpu_cycle, program, run, slot_round_trip, step_to_irq
from chip_samples import heard_side_by_side, labelled_writes, snapshot_after, written_at
from nesbuild import assemble, blob, ines
from test_boards_mmc3_family import by_pages, nametables_named, read_ppu

KIB = 1024
# One sample step of one channel (of the average over the enabled ones):
# volume 15 over the whole 4-bit range (225 steps) is 12 dB above an APU
# pulse at volume 15 in the mixer.
STEP = np.float32(np.float32(np.float32(15 * np.float32(0.00752)) * np.float32(3.98107)) / np.float32(225))


def cartridge(source, prg_kib=512, chr_kib=256, vertical=False, battery=False):
    code, labels = assemble(source, 0xE000)
    prg = bytearray(blob(prg_kib * KIB, 7))
    prg[-0x2000:-0x2000 + len(code)] = code
    for vector, label in ((0xFFFA, "nmi"), (0xFFFC, "reset"), (0xFFFE, "irq")):
        at = len(prg) - 0x10000 + vector
        prg[at:at + 2] = labels.get(label, labels["reset"]).to_bytes(2, "little")
    chr = blob(chr_kib * KIB, 8)
    return ines(bytes(prg), chr, mapper=19, vertical=vertical, battery=battery), bytes(prg), chr


# --- Banks and nametables ---------------------------------------------------------

def test_every_bank_register_through_its_range_for_600_frames(make_nes):
    """$E000, $E800 and $F000 through 0-63 (first and last byte of the
    window to $6000 + 64n + X), each CHR register through 0-255 (a byte of
    its window to $6200 + 256n + X)."""
    body = []
    for n, register in enumerate((0xE000, 0xE800, 0xF000)):
        window = 0x8000 + 0x2000 * n
        body += ["LDX #0", f"p{n}: STX ${register:04X}", f"LDA ${window:04X}", f"STA ${0x6000 + 64 * n:04X},X",
                 f"LDA ${window + 0x1FFF:04X}", f"STA ${0x6100 + 64 * n:04X},X", "INX", "CPX #64", f"BNE p{n}"]
    for n in range(8):
        body += ["LDX #0", f"c{n}: TXA", f"STA ${0x8000 + 0x800 * n:04X}"] + read_ppu(n * 0x400 + 0x1C3)
        body += [f"STA ${0x6200 + 256 * n:04X},X", "INX", f"BNE c{n}"]
    image, prg, chr = cartridge(program(body))
    nes = run(make_nes, image)
    ram = nes.cpuMem()
    expected = {}
    for n in range(3):
        for x in range(64):
            expected[0x6000 + 64 * n + x] = prg[x * 8 * KIB]
            expected[0x6100 + 64 * n + x] = prg[x * 8 * KIB + 0x1FFF]
    for n in range(8):
        for x in range(256):
            expected[0x6200 + 256 * n + x] = chr[x * KIB + 0x1C3]
    wrong = {hex(a): (ram[a], b) for a, b in expected.items() if ram[a] != b}
    assert not wrong
    assert bytes(ram[0xE000:0x10000]) == prg[-8 * KIB:]


def page_probe(values):
    """The four nametable registers set to `values`, then a byte naming each
    nametable written into it in turn and all four read back: RAM $10 + 4n
    + m holds what nametable m shows after nametable n was written."""
    body = []
    for n, value in enumerate(values):
        body += [f"LDA #${value:02X}", f"STA ${0xC000 + 0x800 * n:04X}"]
    return body + nametables_named()


@pytest.mark.parametrize("values, pages", [
    ((0xE0, 0xE1, 0xE0, 0xE1), (0, 1, 0, 1)),
    ((0xE0, 0xE0, 0xE1, 0xE1), (0, 0, 1, 1)),
    ((0xE1, 0xE1, 0xE1, 0xE1), (1, 1, 1, 1)),
    ((0xFE, 0xFE, 0xE2, 0xF0), (0, 0, 0, 0)),
    ((0xE1, 0xE0, 0xE0, 0xE1), (1, 0, 0, 1)),
    ((0xE0, 0xE1, 0xE1, 0xE1), (0, 1, 1, 1)),
])
def test_nametable_registers_pick_the_nametable_ram_pages(make_nes, values, pages):
    image, _, _ = cartridge(program(page_probe(values)))
    nes = run(make_nes, image, 3)
    assert bytes(nes.cpuMem()[0x10:0x20]) == by_pages(pages)
    assert [getattr(t.rom(nes).mapper, f"nametables[{n}]") for n in range(4)] == list(values)


@pytest.mark.parametrize("vertical, pages", [(True, (0, 1, 0, 1)), (False, (0, 0, 1, 1))])
def test_header_mirroring_until_the_first_write(make_nes, vertical, pages):
    image, _, _ = cartridge(program(page_probe([])), vertical=vertical)
    nes = run(make_nes, image, 3)
    assert bytes(nes.cpuMem()[0x10:0x20]) == by_pages(pages)


# --- IRQ counter ------------------------------------------------------------------------

# (counter written, CPU cycles to IRQ): it counts up once a cycle from the
# enabling write and raises IRQ on reaching $7FFF.
IRQ_DELAYS = [(0x7FFE, 1), (0x7FF0, 15), (0x7F00, 255), (0x6FFF, 4096), (0x0000, 32767)]


@pytest.mark.parametrize("counter, cycles", IRQ_DELAYS)
def test_irq_comes_the_hand_counted_cycles_after_the_enabling_write(make_nes, counter, cycles):
    source = program([f"LDA #${counter & 0xFF:02X}", "STA $5000", f"LDA #${0x80 | counter >> 8:02X}",
                      "enable: STA $5800", "wait: JMP wait"])
    image, _, _ = cartridge(source, prg_kib=64, chr_kib=64)
    nes = make_nes(image)
    begin, before, after = step_to_irq(nes, assemble(source, 0xE000)[1]["enable"])
    assert before < 3 * (begin + cycles) <= after
    assert t.rom(nes).mapper.irqCounter == 0x7FFF


def test_counter_reads_back_as_it_counts_and_stops_at_7fff(make_nes):
    """Enabled at $1234: each read gives $1234 plus the CPU cycles since the
    enabling write (reads at the cycle their instruction starts), the high
    byte with the enable in bit 7; at $7FFF it stops, IRQ stays until a
    write acknowledges it."""
    source = program(["LDA #$34", "STA $5000", "LDA #$92", "enable: STA $5800", "r0: LDA $5000", "STA $10",
                      "r1: LDA $5800", "STA $11", "NOP", "NOP", "r2: LDA $57FF", "STA $12",
                      "LDA #$FC", "STA $5000", "LDA #$FF", "STA $5800", "LDX #0", "l: DEX", "BNE l",
                      "LDA $5000", "STA $13", "LDA $5FFF", "STA $14", "stop: JMP stop"])
    image, _, _ = cartridge(source, prg_kib=64, chr_kib=64)
    nes = make_nes(image)
    labels = assemble(source, 0xE000)[1]
    cpu = t.cpu(nes)
    at = {}
    while cpu.PC != labels["stop"]:
        for name in ("enable", "r0", "r1", "r2"):
            if cpu.PC == labels[name] and name not in at:
                at[name] = cpu.cycles
        t.step(nes)
    ram = nes.cpuMem()
    start = at["enable"]
    assert (at["r0"] - start, at["r1"] - start, at["r2"] - start) == (4, 11, 22)  # counted by hand
    assert ram[0x10] == (0x34 + 4) & 0xFF and ram[0x11] == 0x92 and ram[0x12] == 0x34 + 22
    assert (ram[0x13], ram[0x14]) == (0xFF, 0xFF)
    assert cpu.irqPending
    nes.runFrame()
    assert t.rom(nes).mapper.irqCounter == 0x7FFF and cpu.irqPending


def test_a_counter_write_acknowledges_and_the_handler_counts_each_irq(make_nes):
    """Reloaded to $7000 in the handler: one IRQ each $FFF cycles."""
    source = program(["LDA #$00", "STA $5000", "LDA #$F0", "STA $5800", "CLI", "w: JMP w"],
                     irq=["INC $10", "PHA", "LDA #$00", "STA $5000", "LDA #$F0", "STA $5800", "PLA", "RTI"])
    image, _, _ = cartridge(source, prg_kib=64, chr_kib=64)
    nes = run(make_nes, image, 10)
    cycles = t.cpu(nes).cycles
    # The handler's own cycles (IRQ entry 7, the handler ~30) add to each period.
    assert cycles // (0xFFF + 60) <= nes.cpuMem()[0x10] <= cycles // 0xFFF


# --- Internal RAM ------------------------------------------------------------------------

def test_internal_ram_auto_increment_wraps_and_reads(make_nes):
    """$F800 = $FE: writes to $7E, $7F, $00, $01; $F800 = $7E (no
    increment): two reads give the byte at $7E; $F800 = $FE: four reads
    give $7E, $7F, $00, $01."""
    body = ["LDA #$FE", "STA $F800"] + [x for v in (0x11, 0x22, 0x33, 0x44) for x in (f"LDA #${v:02X}", "STA $4800")]
    body += ["LDA #$7E", "STA $F800", "LDA $4800", "STA $10", "LDA $4FFF", "STA $11"]
    body += ["LDA #$FE", "STA $F800"] + [x for n in range(4) for x in ("LDA $4800", f"STA ${0x12 + n:02X}")]
    body += ["LDA #$80", "STA $F800", "LDX #0", "r: LDA $4800", "STA $0300,X", "INX", "CPX #128", "BNE r"]
    image, _, _ = cartridge(program(body), prg_kib=64, chr_kib=64)
    nes = run(make_nes, image, 2)
    assert list(nes.cpuMem()[0x10:0x16]) == [0x11, 0x11, 0x11, 0x22, 0x33, 0x44]
    ram = list(nes.cpuMem()[0x300:0x380])
    assert ram[0x7E:0x80] + ram[0:2] == [0x11, 0x22, 0x33, 0x44] and ram.count(0) == 124
    assert t.rom(nes).mapper.address == 0x80


def test_battery_keeps_prg_ram_and_internal_ram_for_the_next_console(make_nes, workdir):
    # The sound off: its updates would move the channels' phases in the RAM.
    writes = ["LDA #$40", "STA $E000", "LDA #$C3", "STA $6000", "LDA #$80", "STA $F800", "LDX #0", "w: TXA",
              "EOR #$A5", "STA $4800", "INX", "CPX #128", "BNE w"]
    image, _, _ = cartridge(program(writes), prg_kib=64, chr_kib=64, battery=True)
    first = run(make_nes, image, 2)
    assert t.storeBatteryStores(first) == 0
    internal = (workdir / "internal").read_bytes()
    assert internal == bytes(x ^ 0xA5 for x in range(128))
    assert (workdir / "ram").read_bytes()[0] == 0xC3
    del first
    reads = ["LDA #$80", "STA $F800", "LDX #0", "r: LDA $4800", "STA $0300,X", "INX", "CPX #128", "BNE r",
             "LDA $6000", "STA $10"]
    reader, _, _ = cartridge(program(reads), prg_kib=64, chr_kib=64, battery=True)
    second = make_nes(reader, "second.nes")
    for _ in range(2):
        second.runFrame()
    assert bytes(second.cpuMem()[0x300:0x380]) == internal and second.cpuMem()[0x10] == 0xC3


def test_no_battery_no_internal_file(make_nes, workdir):
    image, _, _ = cartridge(program(["LDA #$80", "STA $F800", "LDA #$12", "STA $4800"]), prg_kib=64, chr_kib=64)
    nes = run(make_nes, image, 2)
    assert t.storeBatteryStores(nes) == 0
    assert not (workdir / "internal").exists()


# --- Sound ------------------------------------------------------------------------------

class Chip:
    """The documented chip from power-on: one channel updated every 15 CPU
    cycles, from channel 7 down through the enabled ones; the output the
    average of (sample - 8) x volume over the enabled channels."""

    def __init__(self):
        self.ram = [0] * 128
        self.address = 0
        self.disabled = False
        self.slot = 0

    def write(self, address, value):
        if address == 0xF800:
            self.address = value
        elif address == 0xE000:
            self.disabled = bool(value & 0x40)
        elif address == 0x4800:
            self.ram[self.address & 0x7F] = value
            if self.address & 0x80:
                self.address = 0x80 | ((self.address + 1) & 0x7F)

    def count(self):
        return ((self.ram[0x7F] >> 4) & 7) + 1

    def update(self):
        if self.slot >= self.count():
            self.slot = 0
        base = 0x40 + 8 * (7 - self.slot)
        r = self.ram
        frequency = r[base] | r[base + 2] << 8 | (r[base + 4] & 3) << 16
        phase = (r[base + 1] | r[base + 3] << 8 | r[base + 5] << 16) + frequency
        phase %= (256 - (r[base + 4] & 0xFC)) << 16
        r[base + 1], r[base + 3], r[base + 5] = phase & 0xFF, (phase >> 8) & 0xFF, phase >> 16
        self.slot = (self.slot + 1) % self.count()

    def output(self):
        if self.disabled:
            return np.float32(0)
        total = 0
        for channel in range(8 - self.count(), 8):
            base = 0x40 + 8 * channel
            sample = (self.ram[base + 5] + self.ram[base + 6]) & 0xFF
            nibble = (self.ram[sample >> 1] >> (4 * (sample & 1))) & 15
            total += (nibble - 8) * (self.ram[base + 7] & 15)
        return np.float32(np.float32(total) * STEP) / np.float32(self.count())


def sample_of(level):
    """The mixer's sample for a chip level beside a silent APU."""
    return int(np.int16(np.float32(level) * np.float32(32767.0)))


WAVE = [0x3F, 0xA5, 0x0C, 0x71, 0xE2, 0x98, 0x4B, 0xD6, 0x1F, 0x2E, 0x3D, 0x4C, 0x5B, 0x6A, 0x79, 0x88]


def channel(n, frequency, length, wave_at, volume, count=1, phase=0):
    """The writes that set channel n's eight bytes."""
    regs = [frequency & 0xFF, phase & 0xFF, (frequency >> 8) & 0xFF, (phase >> 8) & 0xFF,
            (256 - length) | frequency >> 16, phase >> 16, wave_at, volume | ((count - 1) << 4 if n == 7 else 0)]
    return [(0xF800, 0x80 | (0x40 + 8 * n))] + [(0x4800, v) for v in regs]


WAVE_WRITES = [(0xF800, 0x80)] + [(0x4800, v) for v in WAVE]
SETTINGS = {
    "16 samples, half a sample an update, volume 15": WAVE_WRITES + channel(7, 0x8000, 16, 0, 15),
    "32 samples from sample 3, 18-bit frequency, volume 7": WAVE_WRITES + channel(7, 0x1A3C5, 32, 3, 7),
    "8 samples at the RAM's end, wrapping to its start, volume 9": WAVE_WRITES + channel(7, 0x4000, 8, 0xFC, 9),
    "two channels averaged": WAVE_WRITES + channel(6, 0x3000, 16, 4, 12) + channel(7, 0x5100, 24, 0, 10, count=2),
    "three channels, the update order round them": (WAVE_WRITES + channel(5, 0x9000, 4, 0, 15)
                                                    + channel(6, 0x2400, 16, 8, 6)
                                                    + channel(7, 0x0C00, 12, 2, 13, count=3)),
    "volume 0 is silent": WAVE_WRITES + channel(7, 0x8000, 16, 0, 0),
    "disabled by $E000 bit 6 mid-note": WAVE_WRITES + channel(7, 0x6000, 16, 0, 15) + [(0xE000, 0x40)],
}


@pytest.mark.parametrize("name", SETTINGS)
def test_samples_follow_the_documented_chip(make_nes, name):
    """The APU silent, each sample is the chip's output at the sample's CPU
    cycle (twice its APU cycle: sample n falls in APU cycle ceil((n + 1) x
    APU rate / 44100)); a write lands at the cycle its instruction starts,
    after the update due then."""
    writes = SETTINGS[name]
    body = labelled_writes(writes)
    if name.startswith("disabled"):  # the disabling write a while into the note
        body[-2:-2] = ["LDX #0", "d: DEX", "BNE d", "d2: DEX", "BNE d2"]
    source = program(body)
    image, _, _ = cartridge(source, prg_kib=64, chr_kib=64)
    nes = make_nes(image)
    at = written_at(nes, assemble(source, 0xE000)[1], len(writes))
    for _ in range(4):
        nes.runFrame()
    samples = nes.drainAudio()
    apu = t.apu(nes)
    rate, per_second = apu.sampleRate, apu.cyclesPerSecond
    chip, next_update, expected, pending = Chip(), 15, [], list(zip(at, writes))
    for n in range(len(samples)):
        due = 2 * (-(-(n + 1) * per_second // rate))
        while True:
            write_at = pending[0][0] if pending else None
            if not chip.disabled and next_update <= due and (write_at is None or next_update <= write_at):
                chip.update()
                next_update += 15
            elif write_at is not None and write_at <= due:
                chip.write(*pending.pop(0)[1])
            else:
                break
        expected.append(sample_of(chip.output()))
    assert not pending
    assert list(samples) == expected
    moving = len(set(expected[-2000:])) > 1
    assert moving == (name not in ("volume 0 is silent", "disabled by $E000 bit 6 mid-note"))


@pytest.mark.parametrize("byte, volume, count, level", [
    (0x3F, 15, 1, (15 - 8) * 15),       # the low nibble first: sample $F
    (0xF0, 15, 1, (0 - 8) * 15),        # sample 0, the bottom of the range
    (0x08, 7, 1, 0),                    # sample 8, the midpoint: silence
    (0x3C, 4, 2, (12 - 8) * 4 / 2),     # one of two channels sounding: half
    (0x3A, 11, 4, (10 - 8) * 11 / 4),
])
def test_a_held_sample_gives_the_hand_worked_level(make_nes, byte, volume, count, level):
    """Frequency 0 holds channel 7 at phase 0, on the wave's first sample:
    every later sample is (sample - 8) x volume / channels x the step."""
    writes = [(0xF800, 0x80), (0x4800, byte)] + channel(7, 0, 16, 0, volume, count=count)
    body = [x for address, value in writes for x in (f"LDA #${value:02X}", f"STA ${address:04X}")]
    image, _, _ = cartridge(program(body), prg_kib=64, chr_kib=64)
    nes = run(make_nes, image, 4)
    expected = int(np.int16(np.float32(np.float32(level) * STEP) * np.float32(32767.0)))
    assert set(nes.drainAudio()[-2000:]) == {expected}


# --- Snapshots and slots ------------------------------------------------------------

def test_snapshot_mid_note_gives_the_same_samples_picture_and_memory(make_nes):
    from busy_cartridge import cartridge as busy
    a, snap = snapshot_after(make_nes, busy(19), 3001, frames=9)
    b = make_nes(busy(19), "b.nes")
    b.restore(snap)
    heard, restored = heard_side_by_side(a, b, 30)
    assert np.array_equal(heard, restored) and len(heard) > 20000 and len(set(heard)) > 10
    assert (a.getImg() == b.getImg()).all()
    assert bytes(a.cpuMem()) == bytes(b.cpuMem()) and bytes(a.ppuMem()) == bytes(b.ppuMem())
    assert a.snapshot()[16:] == b.snapshot()[16:]


def test_snapshot_restores_the_chip_exactly_between_updates(make_nes):
    """A note of two channels, snapshots taken one instruction at a time
    through an update's 15 cycles: the restored console's samples are the
    uninterrupted run's."""
    writes = WAVE_WRITES + channel(6, 0x3000, 16, 4, 12) + channel(7, 0x5100, 24, 0, 10, count=2)
    body = [x for address, value in writes for x in (f"LDA #${value:02X}", f"STA ${address:04X}")]
    image, _, _ = cartridge(program(body), prg_kib=64, chr_kib=64)
    for steps in (1, 2, 3, 5, 8):
        a, snap = snapshot_after(make_nes, image, steps)
        board = t.rom(a).mapper
        chip = (board.soundTick, board.soundSlot, board.soundCycle)
        b = make_nes(image, "b.nes")
        b.restore(snap)
        restored = t.rom(b).mapper
        assert (restored.soundTick, restored.soundSlot, restored.soundCycle) == chip
        assert b.snapshot()[16:] == snap[16:]
        heard, other = heard_side_by_side(a, b, 5)
        assert np.array_equal(heard, other) and len(set(heard)) > 3


def test_slot_round_trip_brings_back_registers_nametables_and_the_chip(make_nes, workdir):
    from busy_cartridge import cartridge as busy
    nes = make_nes(busy(19))
    saved, loaded = slot_round_trip(nes, workdir, leave_out={"n163.soundCycle", "n163.ram"})
    registers = saved[4]
    assert registers["n163.irqEnabled"] and not registers["n163.soundDisabled"]
    assert loaded == saved
    plays_on_from_the_cpu_cycle(nes, 3)


def test_busy_frames_agree_with_the_literal_models(make_nes):
    """Sound, IRQs, bank and nametable switches every frame: the lagging PPU
    and APU give the very pictures, registers and samples of the dot-by-dot
    models."""
    from busy_cartridge import cartridge as busy
    image = busy(19)
    fast, literal = make_nes(image, "fast.nes"), make_nes(image, "literal.nes")
    assert t.differentialFrames(fast, literal, 20) == (20, "")
    assert np.count_nonzero(fast.drainAudio()) > 1000
