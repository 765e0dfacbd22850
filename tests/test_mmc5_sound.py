"""The MMC5's sound (mapper 5): its two pulses and its PCM DAC against the
documented chip worked out CPU cycle by CPU cycle here, held levels worked
out by hand (as loud as the APU's pulses, inverted), a silent chip leaving
the APU's samples as NROM's, the $5015 status against hand-counted clocks
of the chip's 240 Hz divider, and snapshots and slot files that bring a
note back mid-way."""
import numpy as np
import pytest

import _quarnel_testing as t
from board_checks import board_fields, plays_on_from_the_cpu_cycle
from chip_samples import APU_PROGRAM, expected_samples, heard_side_by_side, labelled_writes, snapshot_after, written_at
from nesbuild import assemble, blob, ines

KIB = 1024
FRAME_PERIOD = 7457  # CPU cycles between clocks of the chip's envelopes and lengths
LENGTHS = [10, 254, 20, 2, 40, 4, 80, 6, 160, 8, 60, 10, 14, 12, 26, 14,
           12, 16, 24, 18, 48, 20, 96, 22, 192, 24, 72, 26, 16, 28, 32, 30]
DUTY = [[0, 1, 0, 0, 0, 0, 0, 0], [0, 1, 1, 0, 0, 0, 0, 0], [0, 1, 1, 1, 1, 0, 0, 0], [1, 0, 0, 1, 1, 1, 1, 1]]


def source_of(body):
    return "\n".join(["reset:", "SEI", "LDX #$FF", "TXS", "LDA #0", "STA $2000", "STA $2001"] + list(body)
                     + ["done: JMP done", "nmi: RTI", "irq: RTI"])


def cartridge(source, mapper=5):
    """32 KiB of PRG with `source` at $E100 (the last 8 KiB, where the MMC5
    puts it at power-on as NROM does) and 8 KiB of CHR."""
    code, labels = assemble(source, 0xE100)
    prg = bytearray(blob(32 * KIB, 3))
    prg[0x6100:0x6100 + len(code)] = code
    for vector, label in ((0x7FFA, "nmi"), (0x7FFC, "reset"), (0x7FFE, "irq")):
        prg[vector:vector + 2] = labels[label].to_bytes(2, "little")
    return ines(bytes(prg), blob(8 * KIB, 5), mapper=mapper), labels


def writes_source(writes):
    return source_of(labelled_writes(writes))


class Chip:
    """The documented chip from power-on, one CPU cycle at a time: each
    pulse's divider counts down from 2 x period + 1 and, in a cycle that
    starts at 0, reloads and moves the duty sequence on; every 7457 cycles
    (the first in the cycle starting at 7456) the envelopes and length
    counters are clocked."""

    def __init__(self):
        self.regs = [0] * 0x16
        self.length = [0, 0]
        self.timer = [0, 0]
        self.step = [0, 0]
        self.start = [False, False]
        self.divider = [0, 0]
        self.decay = [0, 0]
        self.frame = FRAME_PERIOD - 1
        self.pcm = 0

    def write(self, address, value):
        reg = address - 0x5000
        self.regs[reg] = value
        if reg in (3, 7):
            c = reg >> 2
            if self.regs[0x15] >> c & 1:
                self.length[c] = LENGTHS[value >> 3]
            self.start[c] = True
            self.step[c] = 0
        elif reg == 0x11 and not self.regs[0x10] & 1 and value:
            self.pcm = value
        elif reg == 0x15:
            for c in range(2):
                if not value >> c & 1:
                    self.length[c] = 0

    def cycle(self):
        for c in range(2):
            if self.timer[c] == 0:
                self.timer[c] = 2 * ((self.regs[4 * c + 3] & 7) << 8 | self.regs[4 * c + 2]) + 1
                self.step[c] = (self.step[c] + 1) & 7
            else:
                self.timer[c] -= 1
        if self.frame:
            self.frame -= 1
            return
        self.frame = FRAME_PERIOD - 1
        for c in range(2):
            control = self.regs[4 * c]
            if self.start[c]:
                self.start[c] = False
                self.decay[c] = 15
                self.divider[c] = control & 15
            elif self.divider[c]:
                self.divider[c] -= 1
            else:
                self.divider[c] = control & 15
                if self.decay[c]:
                    self.decay[c] -= 1
                elif control & 0x20:
                    self.decay[c] = 15
            if self.length[c] and not control & 0x20:
                self.length[c] -= 1

    def pulses(self):
        """The pulses' sum as the APU's mixer takes its own: each the volume
        on its duty's high steps and minus it on the low ones."""
        total = 0
        for c in range(2):
            if self.length[c]:
                control = self.regs[4 * c]
                volume = control & 15 if control & 0x10 else self.decay[c]
                total += volume if DUTY[control >> 6][self.step[c]] else -volume
        return total


def sample_of(pulses, pcm):
    """The sample beside a silent APU: the chip's level is the inverse of
    the APU's, its pulses weighed as the APU's (0.00752 a unit), its DAC as
    the DMC at half its value (0.00335 a unit)."""
    level = np.float32(-(pulses * 0.00752 + pcm * 0.00335))
    return int(np.int16(np.float32(level * np.float32(32767.0))))


# Register settings: each duty at a constant volume with the length halted,
# the envelope decaying (and looping), a length counter running out at 240 Hz,
# a period below 8 (heard), the DAC alone and beside a pulse, a $00 DAC write
# (ignored), $5015 switching a pulse off, and the PCM's read mode taking no
# writes.
SETTINGS = {
    "pulse 1, duty 0, volume 15": [(0x5015, 0x01), (0x5000, 0x3F), (0x5002, 0x2C), (0x5003, 0x01)],
    "pulse 1, duty 1, volume 9": [(0x5015, 0x01), (0x5000, 0x79), (0x5002, 0x13), (0x5003, 0x00)],
    "pulse 2, duty 2, volume 4": [(0x5015, 0x02), (0x5004, 0xB4), (0x5006, 0x87), (0x5007, 0x00)],
    "pulse 2, duty 3, volume 11": [(0x5015, 0x02), (0x5004, 0xFB), (0x5006, 0x40), (0x5007, 0x02)],
    "envelope looping": [(0x5015, 0x01), (0x5000, 0xA1), (0x5002, 0x60), (0x5003, 0x08)],
    "envelope decaying, length running out": [(0x5015, 0x03), (0x5000, 0x80), (0x5002, 0x90), (0x5003, 0x30),
                                              (0x5004, 0x53), (0x5006, 0x20), (0x5007, 0x19)],
    "period 5, both pulses": [(0x5015, 0x03), (0x5000, 0x3C), (0x5002, 0x05), (0x5003, 0x00), (0x5004, 0xB7),
                              (0x5006, 0x03), (0x5007, 0x00)],
    "pcm $A7": [(0x5011, 0xA7)],
    "pcm beside a pulse, then $00": [(0x5011, 0x5C), (0x5015, 0x01), (0x5000, 0x7A), (0x5002, 0x31),
                                     (0x5003, 0x00), (0x5011, 0x00)],
    "switched off": [(0x5015, 0x03), (0x5000, 0x3F), (0x5002, 0x2C), (0x5003, 0x00), (0x5015, 0x00),
                     (0x5003, 0x00)],
    "read mode takes no writes": [(0x5011, 0x40), (0x5010, 0x01), (0x5011, 0xC0)],
}
MOVING = {"pulse 1, duty 0, volume 15", "pulse 1, duty 1, volume 9", "pulse 2, duty 2, volume 4",
          "pulse 2, duty 3, volume 11", "envelope looping", "period 5, both pulses", "pcm beside a pulse, then $00"}


@pytest.mark.parametrize("name", SETTINGS)
def test_samples_follow_the_documented_chip(make_nes, name):
    """The APU silent (every channel off since power-on), each sample is the
    chip's level at the sample's CPU cycle (twice its APU cycle: sample n
    falls in APU cycle ceil((n + 1) x APU rate / 44100))."""
    writes = SETTINGS[name]
    image, labels = cartridge(writes_source(writes))
    nes = make_nes(image)
    at = written_at(nes, labels, len(writes))
    for _ in range(8):
        nes.runFrame()
    samples = nes.drainAudio()
    expected = expected_samples(nes, len(samples), Chip(), at, writes,
                                lambda chip: sample_of(chip.pulses(), chip.pcm))
    assert list(samples) == expected
    # The waveforms move; the DAC, the run-out note and the silenced pulse
    # stand still at the end.
    assert (len(set(expected[-2000:])) > 1) == (name in MOVING)


# Held levels, worked out by hand: (writes, the set of samples in the last
# 2000, as (pulse sum, DAC value) pairs).
HELD = [
    # Duty 2 (half high, half low), volume 15: +15 and -15.
    ([(0x5015, 0x01), (0x5000, 0xBF), (0x5002, 0x40), (0x5003, 0x00)], {(15, 0), (-15, 0)}),
    # Both pulses at duty 2 and volume 6 and 9, periods 0x100 and 0x0FF apart.
    ([(0x5015, 0x03), (0x5000, 0xB6), (0x5002, 0x00), (0x5003, 0x01), (0x5004, 0xB9), (0x5006, 0xFF),
      (0x5007, 0x00)], {(15, 0), (-15, 0), (3, 0), (-3, 0)}),
    # The DAC at $FF, $80 and $01.
    ([(0x5011, 0xFF)], {(0, 0xFF)}),
    ([(0x5011, 0x80)], {(0, 0x80)}),
    ([(0x5011, 0x01)], {(0, 0x01)}),
    # Duty 2 at volume 3 beside the DAC at $40.
    ([(0x5011, 0x40), (0x5015, 0x01), (0x5000, 0xB3), (0x5002, 0x80), (0x5003, 0x00)], {(3, 0x40), (-3, 0x40)}),
]


@pytest.mark.parametrize("writes, levels", HELD)
def test_held_levels_are_the_apus_pulse_and_dmc_weights_inverted(make_nes, writes, levels):
    image, _ = cartridge(writes_source(writes))
    nes = make_nes(image)
    for _ in range(6):
        nes.runFrame()
    heard = set(int(s) for s in nes.drainAudio()[-2000:])
    assert heard == {sample_of(p, pcm) for p, pcm in levels}
    # Inverted: a high pulse step or a raised DAC pulls the sample down.
    assert sample_of(15, 0) == int(np.int16(np.float32(-15 * 0.00752) * np.float32(32767.0))) < 0
    assert sample_of(0, 0x80) < 0


def test_a_silent_chip_leaves_the_apus_samples_as_nrom_has_them(make_nes):
    """The same program (the APU playing; the chip's pulses enabled, playing
    at constant volume 0 and reloaded now and then; $5015 read) on the MMC5
    and on NROM: the samples are the same, bit for bit."""
    writes = APU_PROGRAM + [(0x5015, 0x03), (0x5000, 0x30), (0x5002, 0x20), (0x5003, 0x08), (0x5004, 0x70),
                            (0x5006, 0x05), (0x5007, 0x00), (0x5011, 0x00)]
    body = labelled_writes(writes) + ["LDX #0", "LDY #0", "l: INX", "BNE l", "INY", "STY $4002", "STY $5002",
                                      "STY $5003", "LDA $5015", "JMP l"]
    mmc5, _ = cartridge(source_of(body))
    nrom, _ = cartridge(source_of(body), mapper=0)
    heard, plain = heard_side_by_side(make_nes(mmc5, "mmc5.nes"), make_nes(nrom, "nrom.nes"), 30)
    assert len(heard) == len(plain) > 20000 and np.count_nonzero(heard) > 10000
    assert np.array_equal(heard, plain)


# --- $5015 ----------------------------------------------------------------------

@pytest.mark.parametrize("enable, load, length", [
    (0x01, [(0x5003, 0x00)], [10, 0]),            # index 0: 10 clocks
    (0x02, [(0x5007, 0x18)], [0, 2]),             # index 3: 2 clocks
    (0x03, [(0x5003, 0x28), (0x5007, 0x00)], [4, 10]),
    (0x01, [(0x5007, 0x08)], [0, 0]),             # pulse 2 disabled: no load
    (0x00, [(0x5003, 0x08), (0x5007, 0x08)], [0, 0]),
])
def test_status_reads_the_length_counters_against_hand_counted_clocks(make_nes, enable, load, length):
    """After the loads, $5015 read in a loop: each read gives bit c while
    fewer clocks of the 240 Hz divider (at cycles 7456 + 7457k) than the
    loaded length have come between the load and the reading instruction's
    start."""
    writes = [(0x5000, 0x10), (0x5004, 0x10), (0x5015, enable)] + load
    image, labels = cartridge(source_of(labelled_writes(writes) + ["r: LDA $5015", "STA $00", "JMP r"]))
    nes = make_nes(image)
    at = written_at(nes, labels, len(writes))
    loaded = dict(zip((address for address, _ in writes), at))
    cpu, seen = t.cpu(nes), {}
    while cpu.cycles < 7456 + FRAME_PERIOD * 12:
        if cpu.PC == labels["r"]:
            start = cpu.cycles
            t.step(nes)
            seen[start] = cpu.A
        else:
            t.step(nes)

    def clocks(since, until):
        return sum(1 for k in range(20) if since <= 7456 + FRAME_PERIOD * k < until)

    def expected(start):
        value = 0
        for c, address in enumerate((0x5003, 0x5007)):
            if length[c] and clocks(loaded[address], start) < length[c]:
                value |= 1 << c
        return value

    assert len(seen) > 1000
    assert {start: expected(start) for start in seen} == seen
    if any(length):
        assert seen[min(seen)] != 0 and seen[max(seen)] == 0


def test_a_status_write_stores_the_status(make_nes):
    """$5015 written: the byte at $5015 is what a read gives, not the value
    written; a disabled pulse's length is cleared at once."""
    image, _ = cartridge(source_of(["LDA #$03", "STA $5015", "LDA #$F8", "STA $5003", "STA $5007",
                                    "LDA #$FD", "STA $5015"]))
    nes = make_nes(image)
    nes.runFrame()
    assert nes.cpuMem()[0x5015] == 0x01
    board = t.rom(nes).mapper
    assert getattr(board, "soundLength[1]") == 0
    assert 0 < getattr(board, "soundLength[0]") < LENGTHS[0x1F]


# --- Snapshots and slots ------------------------------------------------------------

NOTE = [(0x5015, 0x03), (0x5000, 0x8C), (0x5002, 0x71), (0x5003, 0x08), (0x5004, 0x55), (0x5006, 0x15),
        (0x5007, 0x09), (0x5011, 0x63)]


def note_source():
    body = []
    for address, value in NOTE:
        body += [f"LDA #${value:02X}", f"STA ${address:04X}"]
    # A busy loop that reloads pulse 2 now and then and moves the DAC.
    return source_of(body + ["LDX #0", "l: INX", "BNE l", "INY", "STY $5011", "TYA", "AND #$07", "BNE l",
                             "LDA #$09", "STA $5007", "JMP l"])


@pytest.mark.parametrize("steps", [1, 2, 3, 5, 8, 3001])
def test_snapshot_mid_note_restores_the_chip_exactly(make_nes, steps):
    image, _ = cartridge(note_source())
    a, snap = snapshot_after(make_nes, image, steps)
    b = make_nes(image, "b.nes")
    b.restore(snap)
    assert b.snapshot()[16:] == snap[16:]
    heard, restored = heard_side_by_side(a, b, 20)
    assert np.array_equal(heard, restored) and len(set(heard)) > 3
    assert a.snapshot()[16:] == b.snapshot()[16:]


def test_the_snapshot_records_the_chips_state(make_nes):
    image, _ = cartridge(note_source())
    nes = make_nes(image)
    for _ in range(2):
        nes.runFrame()
    board = t.rom(nes).mapper
    assert getattr(board, "soundLength[0]") > 0 and getattr(board, "soundLength[1]") > 0
    assert getattr(board, "envelopeDecay[1]") > 0 and board.pcm not in (0, 0x63)  # moved by the loop
    # Stepped with the samples: up to the last one's cycle (one comes every
    # 40.6 CPU cycles).
    assert 0 <= t.cpu(nes).cycles - board.soundCycle <= 41
    # A restored snapshot carries every one of them.
    names = [name for name in board.fields if name.startswith("mmc5.sound") or name.startswith("mmc5.env")
             or name == "mmc5.pcm"]
    values = {name: getattr(board, name.split(".", 1)[1]) for name in names}
    other = make_nes(image, "other.nes")
    other.restore(nes.snapshot())
    assert {name: getattr(t.rom(other).mapper, name.split(".", 1)[1]) for name in names} == values
    assert len(names) == 15


def test_slot_round_trip_brings_back_the_chip(make_nes, workdir):
    image, _ = cartridge(note_source())
    nes = make_nes(image)
    nes.setSaveDir(str(workdir))
    for _ in range(3):
        nes.runFrame()
    nes.saveState(1)
    saved = board_fields(nes, leave_out={"mmc5.soundCycle"})
    block = t.writeStateBlock(nes)
    for _ in range(4):
        nes.runFrame()
    assert board_fields(nes, leave_out={"mmc5.soundCycle"}) != saved
    assert nes.loadState(1) is True
    assert board_fields(nes, leave_out={"mmc5.soundCycle"}) == saved
    assert t.writeStateBlock(nes) == block
    plays_on_from_the_cpu_cycle(nes, 3)
