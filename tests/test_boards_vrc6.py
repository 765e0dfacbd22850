"""Konami VRC6 (mappers 24 and 26, which swap the register lines A0 and A1):
every bank register through its range, mirroring, PRG-RAM and its enable,
the IRQ counter against hand-counted cycles, and the sound chip: samples
against the documented waveforms worked out cycle by cycle here, a silent
chip leaving the APU's samples as NROM's, and snapshots and slot files that
bring a note back mid-way."""
import numpy as np
import pytest

import _quarnel_testing as t
from board_checks import plays_on_from_the_cpu_cycle, program, run, slot_round_trip, step_to_irq
from chip_samples import APU_PROGRAM, expected_samples, heard_side_by_side, labelled_writes, snapshot_after, written_at
from nesbuild import assemble, blob, ines
from test_boards_mmc3_family import by_pages, page_probe, read_ppu
from test_boards_vrc import IRQ_DELAYS, cartridge

KIB = 1024
NUMBERS = [24, 26]
# Full scale's share per step of the chip's output (inverted): a pulse at
# volume 15 swings as far as an APU pulse at 15 (the mixer's 2 x 15 x
# 0.00752).
STEP = np.float32(-0.01504)


def reg(mapper, address):
    """The CPU address of VRC6a register `address` on `mapper` (26 swaps A0/A1)."""
    if mapper == 24:
        return address
    low = address & 3
    return (address & ~3) | (low >> 1) | (low & 1) << 1


def sta(mapper, address, value):
    return [f"LDA #${value:02X}", f"STA ${reg(mapper, address):04X}"]


# --- Banks, mirroring, PRG-RAM ------------------------------------------------

def sweep_body(mapper):
    """The 16 KiB bank through 0-15 (first and last byte of $8000-$BFFF to
    $6000 + X and $6010 + X), the 8 KiB bank through 0-31 ($C000 to $6020 +
    X), each CHR bank through 0-255 (a byte of its window to $6100 + 256n +
    X)."""
    body = ["LDX #0", "p16: STX $8000", "LDA $8000", "STA $6000,X", "LDA $BFFF", "STA $6010,X", "INX", "CPX #16",
            "BNE p16", "LDX #0", "p8: STX $C000", "LDA $C000", "STA $6020,X", "LDA $DFFF", "STA $6040,X", "INX",
            "CPX #32", "BNE p8"]
    for n in range(8):
        address = reg(mapper, 0xD000 + (n >> 2) * 0x1000 + (n & 3))
        body += ["LDX #0", f"c{n}: TXA", f"STA ${address:04X}"] + read_ppu(n * 0x400 + 0x2A7)
        body += [f"STA ${0x6100 + 256 * n:04X},X", "INX", f"BNE c{n}"]
    return body


@pytest.mark.parametrize("mapper", NUMBERS)
def test_every_bank_register_through_its_range_for_600_frames(make_nes, mapper):
    image, prg, chr = cartridge(program(sweep_body(mapper)), mapper)
    nes = run(make_nes, image)
    ram = nes.cpuMem()
    expected = {}
    for x in range(16):
        expected[0x6000 + x] = prg[x * 16 * KIB]
        expected[0x6010 + x] = prg[x * 16 * KIB + 0x3FFF]
    for x in range(32):
        expected[0x6020 + x] = prg[x * 8 * KIB]
        expected[0x6040 + x] = prg[x * 8 * KIB + 0x1FFF]
    for n in range(8):
        for x in range(256):
            expected[0x6100 + 256 * n + x] = chr[x * KIB + 0x2A7]
    wrong = {hex(a): (ram[a], b) for a, b in expected.items() if ram[a] != b}
    assert not wrong
    assert bytes(ram[0xE000:0x10000]) == prg[-8 * KIB:]


MIRRORINGS = [(0x80, (0, 1, 0, 1)), (0x84, (0, 0, 1, 1)), (0x88, (0, 0, 0, 0)), (0x8C, (1, 1, 1, 1)),
              (0xA4, (0, 0, 1, 1))]


@pytest.mark.parametrize("value, pages", MIRRORINGS)
@pytest.mark.parametrize("mapper", NUMBERS)
def test_mirroring_from_b003(make_nes, mapper, value, pages):
    body = sta(mapper, 0xB003, value) + page_probe(0, [])
    image, _, _ = cartridge(program(body), mapper, vertical=not (value & 4))
    nes = run(make_nes, image, 3)
    assert bytes(nes.cpuMem()[0x10:0x20]) == by_pages(pages)
    assert t.rom(nes).mapper.control == value


def test_header_mirroring_until_the_first_write(make_nes):
    for vertical, pages in ((True, (0, 1, 0, 1)), (False, (0, 0, 1, 1))):
        image, _, _ = cartridge(program(page_probe(0, [])), 24, vertical=vertical)
        nes = run(make_nes, image, 3)
        assert bytes(nes.cpuMem()[0x10:0x20]) == by_pages(pages)


@pytest.mark.parametrize("mapper", NUMBERS)
def test_program_ram_takes_writes_only_while_enabled(make_nes, mapper):
    """Enabled from power-on: a pattern stays; $B003 bit 7 clear, a second
    pattern is refused; set again, it is taken."""
    body = ["LDX #0", "w: TXA", "STA $6000,X", "STA $7F00,X", "INX", "BNE w"]
    body += sta(mapper, 0xB003, 0x04) + ["LDX #0", "x: LDA #$EE", "STA $6000,X", "INX", "BNE x"]
    body += ["LDA $6005", "STA $10"] + sta(mapper, 0xB003, 0x84) + ["LDA #$77", "STA $6006", "LDA $6006", "STA $11"]
    image, _, _ = cartridge(program(body), mapper)
    nes = run(make_nes, image, 2)
    ram = nes.cpuMem()
    assert bytes(ram[0x6007:0x6100]) == bytes(range(7, 256)) and bytes(ram[0x7F00:0x8000]) == bytes(range(256))
    assert (ram[0x10], ram[0x11], ram[0x6006]) == (5, 0x77, 0x77)


# --- IRQ ------------------------------------------------------------------------------

@pytest.mark.parametrize("mapper", NUMBERS)
@pytest.mark.parametrize("control, latch, cycles", IRQ_DELAYS)
def test_irq_comes_the_hand_counted_cycles_after_the_enabling_write(make_nes, mapper, control, latch, cycles):
    """The VRC4's counter: the latch a whole byte at $F000, the control at
    $F001."""
    source = program(sta(mapper, 0xF000, latch) + [f"LDA #${control:02X}", f"enable: STA ${reg(mapper, 0xF001):04X}",
                                                   "wait: JMP wait"])
    image, _, _ = cartridge(source, mapper, prg_kib=64, chr_kib=64)
    nes = make_nes(image)
    begin, before, after = step_to_irq(nes, assemble(source, 0xE000)[1]["enable"])
    assert before < 3 * (begin + cycles) <= after


@pytest.mark.parametrize("mapper", NUMBERS)
def test_acknowledge_resumes_counting_as_control_bit_0_says(make_nes, mapper):
    for control, many in ((0x07, True), (0x06, False)):
        source = program(sta(mapper, 0xF000, 0x00) + sta(mapper, 0xF001, control) + ["CLI", "wait: JMP wait"],
                         irq=["INC $10", f"STA ${reg(mapper, 0xF002):04X}", "RTI"])
        image, _, _ = cartridge(source, mapper, prg_kib=64, chr_kib=64)
        nes = run(make_nes, image, 2)
        count = nes.cpuMem()[0x10]
        assert (count > 100) if many else (count == 1)
        assert t.rom(nes).mapper.irqEnabled == many


def test_irqs_and_sound_in_the_frame_loop_agree_with_the_literal_models(make_nes):
    """The IRQ counter in both modes, rewritten as it runs, and the sound
    registers written every pass: the lagging PPU and APU must give the
    very pictures, registers and samples of the dot-by-dot models."""
    traffic = """
        LDA #$1E
        STA $2001
        LDA #$00
        STA $9003
        CLI
    loop:
        INC $20
        LDA $20
        STA $F000
        STA $9001
        STA $B001
        EOR #$5A
        STA $9000
        STA $A000
        STA $A001
        STA $B000
        LDA $20
        AND #$83
        ORA #$80
        STA $9002
        STA $A002
        STA $B002
        LDA $20
        AND #$04
        ORA #$03
        STA $F001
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
        STA $F002
        RTI
    """
    code = "\n".join(["reset:", "SEI", "LDX #$FF", "TXS", traffic, "nmi: RTI"])
    code, labels = assemble(code, 0xE000)
    prg = bytearray(blob(64 * KIB, 2))
    prg[-0x2000:-0x2000 + len(code)] = code
    for vector, label in ((0xFFFA, "nmi"), (0xFFFC, "reset"), (0xFFFE, "irqh")):
        prg[len(prg) - 0x10000 + vector:len(prg) - 0x10000 + vector + 2] = labels[label].to_bytes(2, "little")
    image = ines(bytes(prg), blob(64 * KIB, 3), mapper=24)
    fast, literal = make_nes(image, "fast.nes"), make_nes(image, "literal.nes")
    assert t.differentialFrames(fast, literal, 20) == (20, "")
    assert fast.cpuMem()[0x10] >= 20  # IRQs were taken
    assert np.count_nonzero(fast.drainAudio()) > 1000  # the chip was heard


# --- Sound ------------------------------------------------------------------------------

class Chip:
    """The documented chip one CPU cycle at a time, from power-on: dividers
    count down and, in a cycle that starts at 0, reload (with the period
    shifted by $9003) and clock; pulses step their duty counter down from
    15, the sawtooth adds its rate every second clock and clears on the
    14th."""

    def __init__(self):
        self.regs = {}
        self.timer = [0, 0, 0]
        self.step = [15, 15]
        self.clock = 0
        self.acc = 0

    def period(self, n):
        base = 0x9000 + 0x1000 * n
        period = (self.regs.get(base + 2, 0) & 0x0F) << 8 | self.regs.get(base + 1, 0)
        control = self.regs.get(0x9003, 0)
        return period >> 8 if control & 4 else period >> 4 if control & 2 else period

    def enabled(self, n):
        return self.regs.get(0x9002 + 0x1000 * n, 0) & 0x80

    def write(self, address, value):
        self.regs[address] = value
        if address in (0x9002, 0xA002) and not value & 0x80:
            self.step[(address >> 12) - 9] = 15
        if address == 0xB002 and not value & 0x80:
            self.acc = self.clock = 0

    def cycle(self):
        if self.regs.get(0x9003, 0) & 1:
            return
        for n in range(3):
            if not self.enabled(n):
                continue
            if self.timer[n] > 0:
                self.timer[n] -= 1
                continue
            self.timer[n] = self.period(n)
            if n < 2:
                self.step[n] = (self.step[n] - 1) & 15
            else:
                self.clock += 1
                if self.clock == 14:
                    self.clock, self.acc = 0, 0
                elif self.clock % 2 == 0:
                    self.acc = (self.acc + (self.regs.get(0xB000, 0) & 0x3F)) & 0xFF

    def output(self):
        total = self.acc >> 3 if self.enabled(2) else 0
        for n in range(2):
            control = self.regs.get(0x9000 + 0x1000 * n, 0)
            if self.enabled(n) and (control & 0x80 or self.step[n] <= (control >> 4) & 7):
                total += control & 0x0F
        return total


def sample_of(level):
    """The mixer's sample for a chip output beside a silent APU."""
    return int(np.int16(np.float32(np.float32(level) * STEP) * np.float32(32767.0)))


def sound_source(mapper, writes):
    return program(labelled_writes(writes, lambda address: reg(mapper, address)))


# Register settings: the waveforms, the duty steps, the ignore-duty mode,
# the sawtooth's rates (one that wraps the accumulator), $9003's shifts and
# halt, and a channel switched off.
SETTINGS = {
    "pulse 1, duty 3, volume 15": [(0x9000, 0x3F), (0x9001, 0x2C), (0x9002, 0x81)],
    "pulse 1, duty 0, volume 9": [(0x9000, 0x09), (0x9001, 0x13), (0x9002, 0x80)],
    "pulse 2, duty 7, volume 4": [(0xA000, 0x74), (0xA001, 0x07), (0xA002, 0x80)],
    "pulse 2, ignore duty, volume 11": [(0xA000, 0x8B), (0xA001, 0x40), (0xA002, 0x80)],
    "sawtooth, rate 42": [(0xB000, 0x2A), (0xB001, 0x1D), (0xB002, 0x80)],
    "sawtooth, rate 63 wraps": [(0xB000, 0x3F), (0xB001, 0x0B), (0xB002, 0x80)],
    "all three": [(0x9000, 0x5C), (0x9001, 0x31), (0x9002, 0x80), (0xA000, 0x2F), (0xA001, 0x77), (0xA002, 0x80),
                  (0xB000, 0x16), (0xB001, 0x55), (0xB002, 0x80)],
    "16x frequency": [(0x9003, 0x02), (0x9000, 0x3F), (0x9001, 0x00), (0x9002, 0x84), (0xB000, 0x20),
                      (0xB001, 0x00), (0xB002, 0x83)],
    "256x frequency": [(0x9003, 0x06), (0x9000, 0x1F), (0x9001, 0x00), (0x9002, 0x8F), (0xB000, 0x20),
                       (0xB001, 0x00), (0xB002, 0x8F)],
    "halted mid-note": [(0x9000, 0x3F), (0x9001, 0x2C), (0x9002, 0x80), (0xB000, 0x20), (0xB001, 0x33),
                        (0xB002, 0x80), (0x9003, 0x01)],
    "switched off": [(0x9000, 0x3F), (0x9001, 0x2C), (0x9002, 0x80), (0xB000, 0x20), (0xB002, 0x80),
                     (0x9002, 0x00), (0xB002, 0x00)],
}


@pytest.mark.parametrize("mapper", NUMBERS)
@pytest.mark.parametrize("name", SETTINGS)
def test_samples_follow_the_documented_waveforms(make_nes, mapper, name):
    """The APU silent (every channel off since power-on), each sample is the
    chip's output at the sample's CPU cycle (twice its APU cycle: sample n
    falls in APU cycle ceil((n + 1) x APU rate / 44100)), times the step."""
    writes = SETTINGS[name]
    source = sound_source(mapper, writes)
    image, _, _ = cartridge(source, mapper, prg_kib=64, chr_kib=64)
    nes = make_nes(image)
    at = written_at(nes, assemble(source, 0xE000)[1], len(writes))
    for _ in range(4):
        nes.runFrame()
    samples = nes.drainAudio()
    expected = expected_samples(nes, len(samples), Chip(), at, writes, lambda chip: sample_of(chip.output()))
    assert list(samples) == expected
    # The waveforms move; the held, halted and silenced settings stand still.
    assert (len(set(expected[-2000:])) > 1) == (name not in ("pulse 2, ignore duty, volume 11", "halted mid-note",
                                                             "switched off"))


@pytest.mark.parametrize("volume", [1, 7, 15])
def test_one_level_is_the_apu_pulse_swing_inverted(make_nes, volume):
    """Ignore-duty mode holds the pulse at its volume: every later sample is
    -volume x 2 x 0.00752 of full scale, the swing of an APU pulse at the
    same volume in the other direction."""
    source = sound_source(24, [(0x9000, 0x80 | volume), (0x9002, 0x80)])
    image, _, _ = cartridge(source, 24, prg_kib=64, chr_kib=64)
    nes = run(make_nes, image, 4)
    level = int(np.int16(np.float32(-volume * 2 * 0.00752) * np.float32(32767.0)))
    assert abs(sample_of(volume) - level) <= 1
    assert set(nes.drainAudio()[-2000:]) == {sample_of(volume)}


def test_a_silent_chip_leaves_the_apus_samples_as_nrom_has_them(make_nes):
    """The same program (the APU playing, the chip's channels enabled at
    volume 0 and rate 0) on VRC6 and on NROM, where the chip's writes land
    in ROM: the samples are the same, bit for bit."""
    writes = APU_PROGRAM + [(0x9003, 0), (0x9000, 0x80), (0x9001, 0x20), (0x9002, 0x80), (0xA000, 0x70),
                            (0xA002, 0x81), (0xB000, 0x00), (0xB001, 0x10), (0xB002, 0x80)]
    code = program(labelled_writes(writes) + ["LDX #0", "LDY #0", "l: INX", "BNE l", "INY", "STY $4002", "JMP l"])
    image, prg, _ = cartridge(code, 24, prg_kib=32, chr_kib=8)
    nrom = ines(prg, blob(8 * KIB, 8), mapper=0)
    a, b = heard_side_by_side(make_nes(image, "vrc6.nes"), make_nes(nrom, "nrom.nes"), 30)
    assert len(a) == len(b) > 20000 and np.count_nonzero(a) > 10000
    assert np.array_equal(a, b)


# --- Snapshots and slots ------------------------------------------------------------

NOTE = [(0x9003, 0), (0x9000, 0x3C), (0x9001, 0x71), (0x9002, 0x80), (0xA000, 0x8A), (0xA001, 0x15),
        (0xA002, 0x81), (0xB000, 0x23), (0xB001, 0x0F), (0xB002, 0x81)]


@pytest.mark.parametrize("mapper", NUMBERS)
def test_snapshot_mid_note_gives_the_same_samples(make_nes, mapper):
    from busy_cartridge import cartridge as busy
    a, snap = snapshot_after(make_nes, busy(mapper), 3000, frames=9)
    b = make_nes(busy(mapper), "b.nes")
    b.restore(snap)
    heard, restored = heard_side_by_side(a, b, 30)
    assert np.array_equal(heard, restored) and len(heard) > 20000
    assert (a.getImg() == b.getImg()).all()
    assert bytes(a.cpuMem()) == bytes(b.cpuMem()) and bytes(a.ppuMem()) == bytes(b.ppuMem())
    assert a.snapshot()[16:] == b.snapshot()[16:]


def test_snapshot_between_two_samples_keeps_the_chips_phase(make_nes):
    """A held note, snapshot taken one instruction at a time through a
    sample's span: the restored console's samples are the uninterrupted
    run's."""
    source = sound_source(24, NOTE)
    image, _, _ = cartridge(source, 24, prg_kib=64, chr_kib=64)
    for steps in (1, 2, 3, 5, 8):
        a, snap = snapshot_after(make_nes, image, steps)
        b = make_nes(image, "b.nes")
        b.restore(snap)
        heard, restored = heard_side_by_side(a, b, 5)
        assert np.array_equal(heard, restored) and len(set(heard)) > 3


@pytest.mark.parametrize("mapper", NUMBERS)
def test_slot_round_trip_brings_back_banks_registers_mirroring_and_the_chip(make_nes, workdir, mapper):
    from busy_cartridge import cartridge as busy
    nes = make_nes(busy(mapper))
    saved, loaded = slot_round_trip(nes, workdir, leave_out={"vrc6.soundCycle"})
    registers = saved[4]
    assert registers["vrc6.sawEnabled"] and registers["vrc6.pulseEnabled[0]"]
    assert loaded == saved
    plays_on_from_the_cpu_cycle(nes, 3)
