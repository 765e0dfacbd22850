"""The APU: channels, frame sequencer, registers, and the 44100 Hz sample blocks."""
import numpy as np
import pytest

import _quarnel_testing as t
import quarnel

APU_RATE = 1789773 // 2


@pytest.fixture
def apu_nes(workdir):
    return quarnel.NES()


def regs(nes, *pairs):
    for address, value in pairs:
        t.cpu(nes).busWrite(address, value)


def samples(nes, blocks):
    """The next `blocks` blocks of samples, stepping the APU alone."""
    out = []
    while len(out) < blocks:
        t.runApuCycles(nes, 1000)
        block = nes.getAudio()
        if block:
            out.append(np.frombuffer(block, "<i2"))
    return np.concatenate(out)


# --- Sample timing ------------------------------------------------------------

def test_first_block_is_published_at_the_22nd_cycle(apu_nes):
    t.runApuCycles(apu_nes, 21)
    assert apu_nes.getAudio() == b""
    t.runApuCycles(apu_nes, 1)
    assert apu_nes.getAudio() == bytes(2048)
    assert apu_nes.getAudio() == b""


@pytest.mark.parametrize("start", [0, 123_456_789, 4_000_000_000_000_000_000])
def test_samples_follow_44100_per_emulated_second(apu_nes, start):
    apu = t.apu(apu_nes)
    # Far into a run the count must still be exact: no product may overflow.
    apu.apuCycles = start
    apu.samplesProduced = 44100 * start // APU_RATE
    t.runApuCycles(apu_nes, 100_000)
    # The last cycle stepped produced with apuCycles = start + 99999.
    assert apu.samplesProduced == 44100 * (start + 99_999) // APU_RATE
    assert apu.apuCycles == start + 100_000


def test_a_block_every_23_milliseconds(apu_nes):
    arrivals = []
    for step in range(80):
        t.runApuCycles(apu_nes, 1000)
        if apu_nes.getAudio():
            arrivals.append(step)
    gaps = np.diff(arrivals)
    # 1024 samples at 44100 Hz: 23.2 ms, 20779 APU cycles.
    assert set(gaps) <= {20, 21} and len(arrivals) == 4


def test_88200_hz_clock_gives_a_sample_every_cycle(workdir):
    nes = quarnel.NES(CLOCK_SPEED=88200)
    t.runApuCycles(nes, 1000)
    assert t.apu(nes).samplesProduced == 999


def test_block_bytes_are_little_endian_int16(apu_nes):
    regs(apu_nes, (0x4015, 0x10), (0x4011, 0x7F))
    data = samples(apu_nes, 3)
    assert data[-1] == 13830


# --- Mixing ---------------------------------------------------------------------

def test_silent_when_all_channels_disabled(apu_nes):
    regs(apu_nes, (0x4000, 0x3F), (0x4002, 0x20), (0x4003, 0x08), (0x4011, 0x7F), (0x4015, 0x00))
    assert not samples(apu_nes, 3).any()


def test_dmc_level_127_alone(apu_nes):
    regs(apu_nes, (0x4015, 0x10), (0x4011, 0xFF))
    data = samples(apu_nes, 3)[2048:]
    assert (data == 13830).all()
    assert t.apu(apu_nes).dmcLevel == 127


def test_pulse_1_alone_at_constant_volume_15(apu_nes):
    regs(apu_nes, (0x4000, 0x3F), (0x4002, 0xFD), (0x4003, 0x08), (0x4015, 0x01))
    data = samples(apu_nes, 3)[2048:]
    assert set(np.unique(data)) == {-3696, 3696}


def test_pulse_2_alone_and_both_pulses_together(apu_nes):
    regs(apu_nes, (0x4004, 0xBF), (0x4006, 0xFD), (0x4007, 0x08), (0x4015, 0x02))
    assert set(np.unique(samples(apu_nes, 3)[2048:])) == {-3696, 3696}
    # Pulse 1 joins in phase with pulse 2's period: their volumes add.
    regs(apu_nes, (0x4000, 0xBF), (0x4002, 0xFD), (0x4003, 0x08), (0x4015, 0x03))
    assert {-7392, 7392} <= set(np.unique(samples(apu_nes, 3)[2048:]))


# The duty sequences of bits 6-7 of $4000/$4004: 12.5 %, 25 %, 50 % and 25 % negated.
DUTIES = {0: [0, 1, 0, 0, 0, 0, 0, 0], 1: [0, 1, 1, 0, 0, 0, 0, 0],
          2: [0, 1, 1, 1, 1, 0, 0, 0], 3: [1, 0, 0, 1, 1, 1, 1, 1]}


@pytest.mark.parametrize("duty", range(4))
@pytest.mark.parametrize("pulse", [0, 1])
def test_duty_shapes_over_a_period(apu_nes, pulse, duty):
    # Period 8: the sequence moves on every 9 APU cycles, from step 0.
    base = 0x4000 + 4 * pulse
    regs(apu_nes, (base, duty << 6 | 0x3A), (base + 2, 0x08), (base + 3, 0x08), (0x4015, 1 << pulse))
    apu, seen = t.apu(apu_nes), []
    for _ in range(16):
        t.runApuCycles(apu_nes, 1)
        seen.append(apu.pulseOutput[pulse])
        t.runApuCycles(apu_nes, 8)
    assert seen == [10 if high else -10 for high in DUTIES[duty] * 2]


def zero_crossings_per_second(data):
    rising = np.flatnonzero((data[:-1] <= 0) & (data[1:] > 0))
    return (len(rising) - 1) * 44100 / (rising[-1] - rising[0])


@pytest.mark.parametrize("period", [0x0FD, 0x1AB, 0x07F])
def test_pulse_frequency(apu_nes, period):
    regs(apu_nes, (0x4000, 0xBF), (0x4002, period & 0xFF), (0x4003, 0x08 | period >> 8), (0x4015, 0x01))
    data = samples(apu_nes, 10)[2048:]
    expected = 1789773 / (16 * (period + 1))
    assert zero_crossings_per_second(data) == pytest.approx(expected, rel=0.005)


@pytest.mark.parametrize("period", [0x0FD, 0x17C])
def test_triangle_frequency(apu_nes, period):
    regs(apu_nes, (0x4008, 0xFF), (0x400A, period & 0xFF), (0x400B, 0x08 | period >> 8), (0x4015, 0x04))
    data = samples(apu_nes, 10)[2048:]
    expected = 1789773 / (32 * (period + 1))
    assert zero_crossings_per_second(data) == pytest.approx(expected, rel=0.005)
    assert data.max() == 4182  # 15 x 0.00851 x 32767, truncated


@pytest.mark.parametrize("period", [0, 1])
def test_triangle_silent_below_period_2(apu_nes, period):
    regs(apu_nes, (0x4008, 0xFF), (0x400A, period), (0x400B, 0x08), (0x4015, 0x04))
    t.runApuCycles(apu_nes, 20000)
    assert t.apu(apu_nes).triangleOutput == 0


# --- Length counters, frame sequencer, status ----------------------------------

# The length counter load values for indexes 0-31 (bits 3-7 of the byte written).
LENGTHS = [10, 254, 20, 2, 40, 4, 80, 6, 160, 8, 60, 10, 14, 12, 26, 14,
           12, 16, 24, 18, 48, 20, 96, 22, 192, 24, 72, 26, 16, 28, 32, 30]


@pytest.mark.parametrize("index", range(32))
@pytest.mark.parametrize("channel, register", [(0, 0x4003), (1, 0x4007), (2, 0x400B), (3, 0x400F)])
def test_length_table(apu_nes, channel, register, index):
    # The low three bits (a period's high bits) must not disturb the index.
    regs(apu_nes, (0x4015, 0x0F), (register, index << 3 | 0x05))
    assert t.apu(apu_nes).lengthCounter[channel] == LENGTHS[index]


def test_length_counter_counts_half_frames(apu_nes):
    regs(apu_nes, (0x4015, 0x0F), (0x4017, 0x00))
    t.runApuCycles(apu_nes, 1)  # settle the write: the next cycle is r = 1
    regs(apu_nes, (0x4003, 0x18), (0x4007, 0x18), (0x4004, 0x20))  # both 2; pulse 2 halted
    apu = t.apu(apu_nes)
    t.runApuCycles(apu_nes, 7456)  # r = 2 ... 7457
    assert apu.lengthCounter[:2] == [2, 2]
    t.runApuCycles(apu_nes, 1)  # r = 7458: half frame
    assert apu.lengthCounter[:2] == [1, 2]
    t.runApuCycles(apu_nes, 14916 - 7458)  # r = 0
    assert apu.lengthCounter[:2] == [0, 2]


def test_disabled_channel_loads_then_clears_at_half_frame(apu_nes):
    regs(apu_nes, (0x4015, 0x00), (0x4003, 0x08))
    assert t.apu(apu_nes).lengthCounter[0] == 254
    t.runApuCycles(apu_nes, 14916)
    assert t.apu(apu_nes).lengthCounter[0] == 0


def test_4015_clear_bit_zeroes_length(apu_nes):
    regs(apu_nes, (0x4015, 0x0F), (0x4003, 0x08), (0x4007, 0x08), (0x400B, 0x08), (0x400F, 0x08))
    regs(apu_nes, (0x4015, 0x05))
    assert t.apu(apu_nes).lengthCounter == [254, 0, 254, 0]
    assert t.apu(apu_nes).channelEnabled == [True, False, True, False, False]


def test_status_read(apu_nes):
    cpu, apu = t.cpu(apu_nes), t.apu(apu_nes)
    t.runApuCycles(apu_nes, 1)  # r = 0 at the first cycle sets the frame flag
    assert apu.frameInterrupt
    assert cpu.busRead(0x4015) == 0x40
    assert cpu.busRead(0x4015) == 0x00
    regs(apu_nes, (0x4015, 0x01), (0x4003, 0x08))
    assert cpu.busRead(0x4015) == 0x01
    assert cpu.irqPending == 0  # the frame flag never raises IRQ


def test_frame_interrupt_inhibit_and_five_step_mode(apu_nes):
    apu = t.apu(apu_nes)
    for value in (0x40, 0x80):
        regs(apu_nes, (0x4017, value))
        t.cpu(apu_nes).busRead(0x4015)
        t.runApuCycles(apu_nes, 3 * 18640)
        assert not apu.frameInterrupt


def test_4017_with_bit_7_clocks_at_once(apu_nes):
    regs(apu_nes, (0x4015, 0x01), (0x4003, 0x08), (0x4008, 0x05), (0x400B, 0x08))
    apu = t.apu(apu_nes)
    regs(apu_nes, (0x4017, 0x80))
    assert apu.lengthCounter[0] == 253
    assert apu.envelopeDecay[0] == 15  # the envelope restarted
    assert apu.linearCounter == 5
    assert apu.frameCounterBase == apu.apuCycles - 1


@pytest.mark.parametrize("r, decay", [(3728, 0), (3729, 15), (7458, 14), (11187, 13), (14915, 13), (14916, 12)])
def test_quarter_frames_in_four_step_mode(apu_nes, r, decay):
    # The first quarter frame starts the envelope at 15; at period 0 each
    # later one takes one off.
    regs(apu_nes, (0x4000, 0x20), (0x4015, 0x01), (0x4017, 0x00), (0x4003, 0x08))
    t.runApuCycles(apu_nes, r)
    assert t.apu(apu_nes).envelopeDecay[0] == decay


@pytest.mark.parametrize("r, clocked", [(3729, 1), (7458, 2), (11187, 3), (14916, 3), (18639, 3), (18640, 4)])
def test_quarter_frames_in_five_step_mode(apu_nes, r, clocked):
    regs(apu_nes, (0x4000, 0x20), (0x4015, 0x01), (0x4003, 0x08))
    apu = t.apu(apu_nes)
    regs(apu_nes, (0x4017, 0x80))  # five-step, clocked once now: decay 15
    t.runApuCycles(apu_nes, r)
    assert apu.envelopeDecay[0] == 15 - clocked


def test_envelope_loops_and_stops(apu_nes):
    apu = t.apu(apu_nes)
    regs(apu_nes, (0x4015, 0x01), (0x4000, 0x00), (0x4003, 0x08), (0x4017, 0x80))
    for _ in range(20):
        regs(apu_nes, (0x4017, 0x80))
    assert apu.envelopeDecay[0] == 0  # no loop: stays at 0
    regs(apu_nes, (0x4000, 0x20), (0x4017, 0x80))
    assert apu.envelopeDecay[0] == 15  # loop: back to 15


# --- Sweeps -----------------------------------------------------------------------

@pytest.mark.parametrize("pulse, expected", [(0, 0x80), (1, 0x7F)])
def test_sweep_negate_differs_between_pulses(apu_nes, pulse, expected):
    base = 0x4000 + 4 * pulse
    regs(apu_nes, (0x4015, 0x03), (base + 1, 0x89), (base + 2, 0x00), (base + 3, 0x09))
    apu = t.apu(apu_nes)
    regs(apu_nes, (0x4017, 0x80))  # half frame: divider 0, so the period moves
    assert apu.pulsePeriod[pulse] == expected


def test_sweep_mutes_on_overflow_and_low_period(apu_nes):
    apu = t.apu(apu_nes)
    regs(apu_nes, (0x4015, 0x01), (0x4000, 0x3F), (0x4001, 0x01), (0x4002, 0x00), (0x4003, 0x0E))
    regs(apu_nes, (0x4017, 0x80))  # 0x600 + 0x300 > 0x7FF
    assert apu.sweepMute[0]
    regs(apu_nes, (0x4001, 0x81))  # sweep enabled: muted output
    t.runApuCycles(apu_nes, 50)
    assert apu.pulseOutput[0] == 0
    regs(apu_nes, (0x4001, 0x00), (0x4002, 0x05), (0x4003, 0x08))
    t.runApuCycles(apu_nes, 50)
    assert apu.pulseOutput[0] == 0  # a period below 8 is silent


# --- Noise ------------------------------------------------------------------------

@pytest.mark.parametrize("mode, after", [(0x00, 0x4000), (0x80, 0x4000)])
def test_noise_first_clock(apu_nes, mode, after):
    regs(apu_nes, (0x400E, mode))
    t.runApuCycles(apu_nes, 1)
    assert t.apu(apu_nes).noiseShift == after


def noise_states(nes, mode, seed, clocks):
    """noiseShift after each of `clocks` shift-register clocks from `seed`
    (period index 0: a clock every 2 APU cycles, the first at once)."""
    regs(nes, (0x400E, mode))
    apu = t.apu(nes)
    apu.noiseShift = seed
    out = []
    for _ in range(clocks):
        t.runApuCycles(nes, 2)
        out.append(apu.noiseShift)
    return out


@pytest.mark.parametrize("mode, seed, expected", [
    # Mode 0 feeds bit 0 XOR bit 1 into bit 14; mode 1 feeds bit 0 XOR bit 6.
    (0x00, 0x0001, [0x4000, 0x2000, 0x1000]),
    (0x00, 0x0003, [0x0001, 0x4000, 0x2000]),
    (0x00, 0x0041, [0x4020, 0x2010, 0x1008]),
    (0x80, 0x0001, [0x4000, 0x2000, 0x1000]),
    (0x80, 0x0041, [0x0020, 0x0010, 0x0008]),
    (0x80, 0x0021, [0x4010, 0x2008, 0x1004]),
    (0x80, 0x0003, [0x4001, 0x6000, 0x3000]),
])
def test_noise_sequence_from_a_seed(apu_nes, mode, seed, expected):
    assert noise_states(apu_nes, mode, seed, 3) == expected


@pytest.mark.parametrize("mode, period", [(0x00, 32767), (0x80, 93)])
def test_noise_sequence_length(apu_nes, mode, period):
    # From 1, mode 0 runs through all 32767 non-zero states and mode 1
    # through its short loop of 93.
    states = noise_states(apu_nes, mode, 1, period)
    assert states[-1] == 1 and 1 not in states[:-1]


def test_noise_shift_register_sequence(apu_nes):
    # Mode 0 taps bits 0 and 1: the 15-bit register runs through 32767 states.
    regs(apu_nes, (0x400E, 0x00))
    seen = set()
    apu = t.apu(apu_nes)
    for _ in range(200):
        t.runApuCycles(apu_nes, 2)  # period 4 CPU cycles: a clock every 2 APU cycles
        seen.add(apu.noiseShift)
    assert len(seen) == 200


def test_noise_output_follows_bit_0(apu_nes):
    regs(apu_nes, (0x4015, 0x08), (0x400C, 0x3A), (0x400E, 0x00), (0x400F, 0x08))
    apu = t.apu(apu_nes)
    for _ in range(50):
        t.runApuCycles(apu_nes, 1)
        assert apu.noiseOutput == (0 if apu.noiseShift & 1 else 10)


# --- DMC --------------------------------------------------------------------------

def test_direct_load_at_next_output_clock(apu_nes):
    regs(apu_nes, (0x4011, 0xFF))
    apu = t.apu(apu_nes)
    assert apu.dmcDirectLoad == 0x7F
    t.runApuCycles(apu_nes, 214)  # rate 0: an output clock every 214 APU cycles
    assert (apu.dmcLevel, apu.dmcDirectLoad) == (127, -1)


def test_sample_address_and_length(apu_nes):
    regs(apu_nes, (0x4012, 0xFF), (0x4013, 0x08))
    apu = t.apu(apu_nes)
    assert (apu.dmcSampleAddress, apu.dmcSampleLength) == (0xFFC0, 129)


def test_sample_fetch_wraps_to_8000_and_plays(make_nes):
    from nesbuild import ines
    apu_nes = make_nes(ines(bytes(32768)))  # 32 KiB: $FFC0 is its own cell
    memory = apu_nes.cpuMem()
    memory[0xFFC0:0x10000] = [0xFF] * 64
    memory[0x8000:0x8041] = [0xFF] * 65
    regs(apu_nes, (0x4010, 0x0F), (0x4012, 0xFF), (0x4013, 0x08), (0x4011, 0x20), (0x4015, 0x10))
    apu = t.apu(apu_nes)
    t.runApuCycles(apu_nes, 1)
    assert (apu.dmcCurrentAddress, apu.dmcBytesRemaining) == (0xFFC1, 128)
    t.runApuCycles(apu_nes, 27 * 8 * 64 + 30)
    assert apu.dmcCurrentAddress > 0x8000 and apu.dmcCurrentAddress < 0x8010  # wrapped past $FFFF
    assert apu.dmcLevel == 126  # one-bits from 32 climb by 2 while the result stays <= 127


def test_sample_end_raises_irq_then_silence_at_64(apu_nes):
    regs(apu_nes, (0x4010, 0x8F), (0x4012, 0x00), (0x4013, 0x00), (0x4011, 0x40), (0x4015, 0x10))
    apu, cpu = t.apu(apu_nes), t.cpu(apu_nes)
    t.runApuCycles(apu_nes, 1)  # the one-byte sample is fetched
    assert apu.dmcBytesRemaining == 0 and cpu.irqPending == 1
    t.runApuCycles(apu_nes, 27 * 20)
    assert apu.dmcSilence and apu.dmcLevel == 64


def test_looping_sample_restarts_without_irq(apu_nes):
    regs(apu_nes, (0x4010, 0xCF), (0x4012, 0x00), (0x4013, 0x01), (0x4015, 0x10))
    apu, cpu = t.apu(apu_nes), t.cpu(apu_nes)
    t.runApuCycles(apu_nes, 27 * 8 * 40)
    assert cpu.irqPending == 0
    assert apu.dmcBytesRemaining > 0


def test_enabling_dmc_twice_does_not_restart(apu_nes):
    regs(apu_nes, (0x4012, 0x10), (0x4013, 0x10), (0x4015, 0x10))
    apu = t.apu(apu_nes)
    t.runApuCycles(apu_nes, 1)
    remaining, address = apu.dmcBytesRemaining, apu.dmcCurrentAddress
    regs(apu_nes, (0x4012, 0x20), (0x4015, 0x10))
    assert (apu.dmcBytesRemaining, apu.dmcCurrentAddress) == (remaining, address)
    regs(apu_nes, (0x4015, 0x00))
    assert apu.dmcBytesRemaining == 0


def test_dmc_fetch_skips_the_mapper_read_hook(make_nes):
    # The fetch reads memory through the bus with its folds: a 16 KiB
    # cartridge's $C000 sample comes from its mirror at $8000.
    from nesbuild import ines
    prg = bytearray(16384)
    prg[0] = 0xAA
    nes = make_nes(ines(bytes(prg)))
    regs(nes, (0x4012, 0x00), (0x4013, 0x00), (0x4015, 0x10))
    t.runApuCycles(nes, 1)
    assert t.apu(nes).dmcSampleBuffer == 0xAA
