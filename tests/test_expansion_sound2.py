"""The Sunsoft 5B's sound on board 69: samples against the documented chip
worked out CPU cycle by CPU cycle here (tones flipping every 16 x period
cycles, the 17-bit noise register, the envelope's 32 steps and its shapes,
the mixer's disable bits, the 1.5 dB-a-level DAC), held levels worked out by
hand, a silent chip leaving the APU's samples as NROM's, and snapshots and
slot files that bring a note back mid-way."""
import numpy as np
import pytest

import _quarnel_testing as t
from board_checks import board_fields, plays_on_from_the_cpu_cycle, program, run
from chip_samples import APU_PROGRAM, expected_samples, heard_side_by_side, labelled_writes, snapshot_after, written_at
from nesbuild import assemble, blob, ines
from test_boards_vrc import cartridge

KIB = 1024
# One channel at level 31 (volume 15) swings as far as an APU pulse at
# volume 15 does in the mixer, upwards.
FULL = np.float32(15 * np.float32(0.00752))
# The DAC: 1.5 dB a level, level 0 silent.
LEVELS = [np.float32(0.0)] + [np.float32(10 ** (-1.5 * (31 - level) / 20)) for level in range(1, 32)]


class Chip:
    """The documented 5B from power-on, one CPU cycle at a time: every 16
    cycles one count for the tone, noise and envelope counters."""

    def __init__(self):
        self.regs = [0] * 16
        self.select = 0
        self.prescaler = 0
        self.tone = [0, 0, 0]
        self.out = [0, 0, 0]
        self.noise_count = 0
        self.noise_flip = 0
        self.lfsr = 1
        self.env_count = 0
        self.env_step = 0
        self.rising = False
        self.holding = False

    def write(self, address, value):
        if address < 0xE000:
            self.select = value
            return
        if self.select & 0xF0:
            return
        self.regs[self.select] = value
        if self.select == 13:
            self.env_count = self.env_step = 0
            self.rising = bool(value & 4)
            self.holding = False

    def period(self, c):
        return max((self.regs[2 * c + 1] & 0x0F) << 8 | self.regs[2 * c], 1)

    def cycle(self):
        self.prescaler += 1
        if self.prescaler < 16:
            return
        self.prescaler = 0
        for c in range(3):
            self.tone[c] += 1
            if self.tone[c] >= self.period(c):
                self.tone[c] = 0
                self.out[c] ^= 1
        self.noise_count += 1
        if self.noise_count >= max(self.regs[6] & 0x1F, 1):
            self.noise_count = 0
            self.noise_flip ^= 1
            if self.noise_flip == 0:
                self.lfsr = (self.lfsr >> 1) | (((self.lfsr ^ (self.lfsr >> 3)) & 1) << 16)
        if self.holding:
            return
        self.env_count += 1
        if self.env_count >= max(self.regs[12] << 8 | self.regs[11], 1):
            self.env_count = 0
            self.envelope_step()

    def envelope_step(self):
        if self.env_step < 31:
            self.env_step += 1
            return
        shape = self.regs[13]
        cont, attack, alternate, hold = shape & 8, shape & 4, shape & 2, shape & 1
        if not cont or hold:  # held: at 0, or at the ramp's end flipped by alternate
            self.rising = bool(cont) and bool(attack) != bool(alternate)
            self.env_step, self.holding = 31, True
        else:
            if alternate:
                self.rising = not self.rising
            self.env_step = 0

    def envelope_level(self):
        return self.env_step if self.rising else 31 - self.env_step

    def level(self):
        mixer = self.regs[7]
        total = np.float32(0.0)
        for c in range(3):
            tone = self.out[c] | (mixer >> c) & 1
            noise = (self.lfsr & 1) | (mixer >> (3 + c)) & 1
            if not (tone and noise):
                continue
            volume = self.regs[8 + c] & 0x1F
            level = self.envelope_level() if volume & 0x10 else 2 * volume + 1 if volume else 0
            total = np.float32(total + LEVELS[level])
        return np.float32(total * FULL)


def sample_of(level):
    """The mixer's sample for a chip level beside a silent APU."""
    return int(np.int16(np.float32(np.float32(level) * np.float32(32767.0))))


def sound_source(writes, loop=()):
    """Each (address, value) written in turn, the STAs labelled w0, w1 ..."""
    return program(labelled_writes(writes) + list(loop))


def registers(pairs):
    """(register, value) pairs as $C000/$E000 writes."""
    out = []
    for register, value in pairs:
        out += [(0xC000, register), (0xE000, value)]
    return out


# Register settings: one tone, three tones, the noise alone and with a tone,
# each envelope shape's family (hold low, repeat, alternate, hold high), the
# envelope's level on two channels, a channel whose inputs are both
# disabled (it holds its volume), period 0, and $C000's high nibble
# shutting out $E000.
SETTINGS = {
    "tone A, volume 15": [(0, 0x1C), (1, 0x00), (7, 0x3E), (8, 0x0F)],
    "three tones": [(0, 0x31), (2, 0x47), (3, 0x01), (4, 0x0D), (7, 0x38), (8, 0x0C), (9, 0x07), (10, 0x0A)],
    "noise on B": [(6, 0x03), (7, 0x2F), (9, 0x0E)],
    "noise and tone on C": [(4, 0x09), (6, 0x1F), (7, 0x1B), (10, 0x0B)],
    "envelope falls and holds at 0": [(0, 0x08), (7, 0x3E), (11, 0x02), (12, 0x00), (13, 0x00), (8, 0x10)],
    "envelope saw repeats": [(0, 0x05), (7, 0x3E), (11, 0x01), (13, 0x0C), (8, 0x10)],
    "envelope triangle": [(7, 0x3F), (11, 0x01), (13, 0x0E), (8, 0x10), (9, 0x10)],
    "envelope rises and holds high": [(7, 0x3F), (11, 0x03), (13, 0x0D), (10, 0x10)],
    "envelope falls then holds high": [(7, 0x3F), (11, 0x02), (13, 0x0B), (8, 0x10)],
    "both inputs off holds the volume": [(7, 0x3F), (8, 0x09), (0, 0x10)],
    "period 0 counts as 1": [(0, 0x00), (1, 0x00), (7, 0x3E), (8, 0x0F)],
    "writes shut out": [(7, 0x3E), (0, 0x20), (8, 0x0F), (0x18, 0x00), (0x08, 0x05)],
}


@pytest.mark.parametrize("name", SETTINGS)
def test_samples_follow_the_documented_chip(make_nes, name):
    """The APU silent, each sample is the chip's level at the sample's CPU
    cycle (twice its APU cycle: sample n falls in APU cycle ceil((n + 1) x
    APU rate / 44100))."""
    writes = registers(SETTINGS[name])
    source = sound_source(writes)
    image, _, _ = cartridge(source, 69, prg_kib=64, chr_kib=64)
    nes = make_nes(image)
    at = written_at(nes, assemble(source, 0xE000)[1], len(writes))
    for _ in range(4):
        nes.runFrame()
    samples = nes.drainAudio()
    expected = expected_samples(nes, len(samples), Chip(), at, writes, lambda chip: sample_of(chip.level()))
    assert list(samples) == expected
    moving = name not in ("both inputs off holds the volume", "envelope falls and holds at 0",
                          "envelope rises and holds high", "envelope falls then holds high")
    assert (len(set(expected[-2000:])) > 1) == moving


@pytest.mark.parametrize("volume", [1, 8, 15])
def test_a_held_volume_is_3_db_a_step_below_full(make_nes, volume):
    """Both inputs of channel A disabled: it holds its volume, 10^(-3 (15 -
    V) / 20) of one channel's full swing (an APU pulse at volume 15)."""
    source = sound_source(registers([(7, 0x3F), (8, volume)]))
    image, _, _ = cartridge(source, 69, prg_kib=64, chr_kib=64)
    nes = run(make_nes, image, 3)
    by_hand = 10 ** (-3 * (15 - volume) / 20) * 15 * 0.00752 * 32767
    assert set(nes.drainAudio()[-2000:]) == {sample_of(LEVELS[2 * volume + 1] * FULL)}
    assert abs(sample_of(LEVELS[2 * volume + 1] * FULL) - by_hand) <= 1


def test_a_tone_flips_every_16_x_period_cycles(make_nes):
    """Period $1C0 with volume 15: the level runs high for 16 x $1C0 = 7168
    CPU cycles, then low as long: the samples' runs are 7168 / 40.58... =
    176 or 177 samples long."""
    source = sound_source(registers([(0, 0xC0), (1, 0x01), (7, 0x3E), (8, 0x0F)]))
    image, _, _ = cartridge(source, 69, prg_kib=64, chr_kib=64)
    nes = run(make_nes, image, 10)
    samples = nes.drainAudio()[2000:]
    high = sample_of(FULL)
    assert set(samples) == {0, high}
    edges = np.flatnonzero(np.diff(samples.astype(np.int32)))
    assert set(np.diff(edges)) <= {176, 177} and len(edges) > 20


def test_a_silent_chip_leaves_the_apus_samples_as_nrom_has_them(make_nes):
    """The APU playing and the 5B's tones and noise running at volume 0: the
    samples are NROM's, bit for bit."""
    writes = APU_PROGRAM + registers([(0, 0x20), (2, 0x31), (6, 0x04), (7, 0x00), (8, 0x00), (11, 0x01),
                                      (13, 0x0E)])
    code = program(labelled_writes(writes) + ["LDX #0", "LDY #0", "l: INX", "BNE l", "INY", "STY $4002", "JMP l"])
    image, prg, _ = cartridge(code, 69, prg_kib=32, chr_kib=8)
    nrom = ines(prg, blob(8 * KIB, 8), mapper=0)
    a, b = heard_side_by_side(make_nes(image, "5b.nes"), make_nes(nrom, "nrom.nes"), 30)
    assert len(a) == len(b) > 20000 and np.count_nonzero(a) > 10000
    assert np.array_equal(a, b)


# A note with every part moving: two tones, the noise, the envelope.
NOTE = registers([(0, 0x3A), (1, 0x01), (2, 0x9C), (6, 0x07), (7, 0x2C), (8, 0x0D), (9, 0x10), (10, 0x06),
                  (11, 0x40), (13, 0x0E), (4, 0x11)])
# The same note rewritten as it plays, from a loop.
PLAYING = ["play:", "INC $20", "LDA #$04", "STA $C000", "LDA $20", "STA $E000", "LDY #$40", "pause: DEY",
           "BNE pause", "JMP play"]


def test_snapshot_between_two_samples_keeps_the_chips_phase(make_nes):
    """Snapshots taken one instruction at a time through a sample's span: the
    restored console's samples are the uninterrupted run's."""
    image, _, _ = cartridge(sound_source(NOTE, PLAYING), 69, prg_kib=64, chr_kib=64)
    for steps in (1, 2, 3, 5, 8, 13):
        a, snap = snapshot_after(make_nes, image, steps)
        b = make_nes(image, "b.nes")
        b.restore(snap)
        heard, restored = heard_side_by_side(a, b, 5)
        assert np.array_equal(heard, restored) and len(set(heard)) > 10
        assert a.snapshot()[16:] == b.snapshot()[16:]


def test_slot_round_trip_brings_back_the_chip(make_nes, workdir):
    image, _, _ = cartridge(sound_source(NOTE, PLAYING), 69, prg_kib=64, chr_kib=64)
    nes = make_nes(image)
    nes.setSaveDir(str(workdir))
    for _ in range(8):
        nes.runFrame()
    nes.saveState(1)
    saved = board_fields(nes, leave_out={"fme7.soundCycle"})
    assert saved["fme7.volume[1]"] == 0x10 and saved["fme7.noisePeriod"] == 7
    for _ in range(5):
        nes.runFrame()
    assert board_fields(nes, leave_out={"fme7.soundCycle"}) != saved
    assert nes.loadState(1) is True
    assert board_fields(nes, leave_out={"fme7.soundCycle"}) == saved
    plays_on_from_the_cpu_cycle(nes, 10)


def test_sound_in_the_frame_loop_agrees_with_the_literal_models(make_nes):
    """Sound registers written as the note plays, beside the IRQ counter: the
    lagging APU must give the very samples of the cycle-by-cycle model."""
    source = sound_source(NOTE + [(0x8000, 0x0D), (0xA000, 0x81), (0x8000, 0x0E), (0xA000, 0x00),
                                  (0x8000, 0x0F), (0xA000, 0x08)], ["CLI"] + PLAYING)
    image, _, _ = cartridge(source.replace("irq:", "irq:\nLDA #$0D\nSTA $8000\nLDA #$81\nSTA $A000"), 69,
                            prg_kib=64, chr_kib=64)
    fast, literal = make_nes(image, "fast.nes"), make_nes(image, "literal.nes")
    assert t.differentialFrames(fast, literal, 20) == (20, "")
    assert len(set(fast.drainAudio())) > 10
