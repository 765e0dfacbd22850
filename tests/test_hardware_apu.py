"""The hardware model's APU: $4015, the frame counter and its IRQ, the $4017
delay, length counter timing, the DMC's IRQ, bytes and DMA requests, the
non-linear mixer and the samples' clock, reset, and snapshots.

Cycle-exact checks drive the APU through the entry points the hardware CPU
uses (runHardware to a CPU cycle, then the access in that cycle); the rest
run 6502 programs built here on a hardware console."""
import numpy as np
import pytest

import _quarnel_testing as t
import quarnel
from nesbuild import ines, program
from sound_program import ALL_CHANNELS

CPU_RATE = 1789773
# The frame counter's steps after its sequence starts (NTSC, CPU cycles).
QUARTER_1, HALF_1, QUARTER_3, FLAG_FROM = 7457, 14913, 22371, 29828


@pytest.fixture
def hw(workdir):
    """A hardware console with no cartridge program to speak of, and its APU."""
    nes = quarnel.NES(accuracy="hardware")
    return nes, t.apu(nes)


def write_at(apu, cycle, address, value):
    """The write the CPU makes in `cycle`."""
    apu.runHardware(cycle)
    apu.hardwareWrite(address, value)


def read_at(apu, cycle):
    apu.runHardware(cycle)
    return apu.hardwareReadStatus()


def frame_reset_at(apu, cycle, value):
    """Writes $4017 in `cycle`; returns the first cycle of the new sequence."""
    write_at(apu, cycle, 0x4017, value)
    return cycle + (2 if cycle % 2 == 0 else 3)


def delay(cycles):
    """6502 source that takes exactly `cycles` CPU cycles (3 or more): X and
    Y counted down in nested loops of 1281 cycles a round, then NOPs, and a
    3-cycle zero-page load for an odd rest. The loops cross no page when
    placed near the start of the program."""
    rounds = (cycles - 4) // 1281 if cycles >= 1285 else 0
    source, rest = "", cycles
    if rounds:
        source = f"    LDX #{rounds}\nouter: LDY #255\ninner: DEY\n    BNE inner\n    DEX\n    BNE outer\n"
        rest -= rounds * 1281 + 1
    if rest % 2:
        source += "    LDA $00\n"
        rest -= 3
    return source + "    NOP\n" * (rest // 2)


# Programs start at CPU cycle 7, after the reset sequence: LDA #$00 and
# STA $4017 put the write in cycle 12, an APU cycle; a 3-cycle load before
# them puts it in cycle 15, between APU cycles.
WRITE_PARITY = {"in an APU cycle": "", "between APU cycles": "    LDA $00\n"}


# --- $4015 ---------------------------------------------------------------------

@pytest.mark.parametrize("channel, register", [(0, 0x4003), (1, 0x4007), (2, 0x400B), (3, 0x400F)])
def test_status_reports_each_length_counter(hw, channel, register):
    _, apu = hw
    write_at(apu, 10, 0x4015, 0x0F)
    write_at(apu, 20, register, 0x08)  # length 254
    assert read_at(apu, 30) == 1 << channel
    # Disabling clears the counter: the bit goes.
    write_at(apu, 40, 0x4015, 0x0F & ~(1 << channel))
    assert read_at(apu, 50) == 0


@pytest.mark.parametrize("channel, register", [(0, 0x4003), (1, 0x4007), (2, 0x400B), (3, 0x400F)])
def test_length_load_is_ignored_while_the_channel_is_disabled(hw, channel, register):
    _, apu = hw
    write_at(apu, 20, register, 0x08)
    assert apu.lengthCounter[channel] == 0
    assert read_at(apu, 30) == 0


def test_status_of_a_program(make_nes):
    """A program sees the length counters and the DMC's bytes remaining."""
    source = """
        LDA #$0F
        STA $4015
        LDA #$08
        STA $4003
        STA $400F
        LDA #$0F
        STA $4010   ; the fastest rate: 432 cycles a byte
        LDA #$01
        STA $4013   ; 17 bytes: played through within the wait below
        LDA #$1F
        STA $4015
        LDA $4015
        STA $10
        LDX #$00
    wait: LDY #$0A
    inner: DEY
        BNE inner
        DEX
        BNE wait
        LDA $4015
        STA $11
    halt: JMP halt
    """
    nes = make_nes(program(source), accuracy="hardware")
    nes.runFrame()
    nes.runFrame()
    memory = nes.cpuMem()
    assert memory[0x10] == 0x19  # pulse 1, noise, DMC bytes remaining
    assert memory[0x11] == 0x09  # the DMC's bytes all fetched: bit 4 gone


# --- The frame counter and its IRQ ----------------------------------------------

@pytest.mark.parametrize("parity", [0, 1])
def test_4017_write_takes_effect_2_or_3_cycles_later_by_parity(hw, parity):
    _, apu = hw
    start = frame_reset_at(apu, 1000 + parity, 0x00)
    flag_at = start + FLAG_FROM
    apu.runHardware(flag_at)
    assert not apu.frameInterrupt
    apu.runHardware(flag_at + 1)
    assert apu.frameInterrupt and apu.irqLine()


def test_frame_sequence_clocks_quarter_and_half_frames_at_their_cycles(hw):
    _, apu = hw
    write_at(apu, 10, 0x4015, 0x01)
    write_at(apu, 12, 0x4003, 0x18)  # length 2, envelope restarts
    start = frame_reset_at(apu, 100, 0x00)
    # The envelope restarts at the first quarter frame, decays at later ones
    # (volume field 0: a decay every quarter frame).
    apu.runHardware(start + QUARTER_1)
    assert apu.envelopeStart[0] and apu.lengthCounter[0] == 2
    apu.runHardware(start + QUARTER_1 + 1)
    assert not apu.envelopeStart[0] and apu.envelopeDecay[0] == 15
    apu.runHardware(start + HALF_1)
    assert apu.lengthCounter[0] == 2
    apu.runHardware(start + HALF_1 + 1)
    assert apu.lengthCounter[0] == 1 and apu.envelopeDecay[0] == 14
    apu.runHardware(start + FLAG_FROM + 1)
    assert apu.lengthCounter[0] == 1
    apu.runHardware(start + FLAG_FROM + 2)
    assert apu.lengthCounter[0] == 0 and apu.envelopeDecay[0] == 12


def test_5_step_write_clocks_quarter_and_half_frame_at_once(hw):
    _, apu = hw
    write_at(apu, 10, 0x4015, 0x01)
    write_at(apu, 12, 0x4003, 0x18)  # length 2
    start = frame_reset_at(apu, 100, 0x80)
    apu.runHardware(start)
    assert apu.lengthCounter[0] == 2
    apu.runHardware(start + 1)
    assert apu.lengthCounter[0] == 1 and apu.envelopeDecay[0] == 15


@pytest.mark.parametrize("mode, raised", [(0x00, True), (0x80, False), (0x40, False), (0xC0, False)])
def test_frame_flag_only_in_4_step_mode_without_inhibit(hw, mode, raised):
    _, apu = hw
    start = frame_reset_at(apu, 100, mode)
    apu.runHardware(start + 3 * 37282)
    assert apu.frameInterrupt is raised and apu.irqLine() is raised


def test_flag_is_set_three_cycles_running_and_cleared_by_a_read(hw):
    _, apu = hw
    start = frame_reset_at(apu, 100, 0x00)
    flag = start + FLAG_FROM
    # A read in the cycle the flag is first set is made before it: it reads
    # 0, and the flag stays set.
    assert read_at(apu, flag) == 0x00
    assert apu.frameInterrupt
    # Set again in the next two cycles: a read there sees it and leaves it set.
    assert read_at(apu, flag + 2) == 0x40
    assert apu.frameInterrupt
    # After them, a read clears it.
    assert read_at(apu, flag + 3) == 0x40
    assert read_at(apu, flag + 4) == 0x00
    assert not apu.irqLine()


FLAG_READS = """
{lead}    LDA #$00
    STA $4017
{delay}    LDA $4015
    STA $10
    LDA $4015
    STA $11
done: JMP done
"""


@pytest.mark.parametrize("parity", WRITE_PARITY)
@pytest.mark.parametrize("after, first, second", [
    (29829, 0x00, 0x40),  # not set yet
    (29830, 0x00, 0x40),  # set in the read's cycle, after the read: kept for the next
    (29831, 0x40, 0x40),  # seen, and set again in the read's cycle: kept
    (29832, 0x40, 0x40),  # the last cycle that sets it
    (29833, 0x40, 0x00),  # read after the last set: cleared
])
def test_frame_flag_as_reads_see_it_after_a_4017_write(make_nes, parity, after, first, second):
    """blargg's irq_flag_timing: $4015 read `after` cycles after writing $00
    to $4017 (one cycle later for a write between APU cycles), then read
    again 7 cycles later."""
    later = 0 if parity == "in an APU cycle" else 1
    source = FLAG_READS.format(lead=WRITE_PARITY[parity], delay=delay(after + later - 4))
    nes = make_nes(program(source), accuracy="hardware")
    nes.runFrame()
    nes.runFrame()
    memory = nes.cpuMem()
    assert (memory[0x10] & 0x40, memory[0x11] & 0x40) == (first, second)


IRQ_AFTER_WRITE = """
{lead}    LDA #$00
    STA $4017
    LDX #0
    CLI
{delay}{steps}done: JMP done
irq: STX $10
hang: JMP hang
"""


@pytest.mark.parametrize("parity", WRITE_PARITY)
@pytest.mark.parametrize("start, steps", [
    (29820, 7),  # the 6th INX ends at 29831, the 7th at 29833
    (29821, 6),  # the 6th ends at 29832
])
def test_frame_irq_reaches_the_cpu_at_its_cycle_after_a_4017_write(make_nes, parity, start, steps):
    """blargg's irq_timing: the interrupt sequence starts 29833 cycles after
    writing $00 to $4017 at the earliest (one cycle later for a write
    between APU cycles). A chain of 2-cycle INX starts `start` cycles after
    the write and the handler stores how many ran: the last is the first
    to end at 29832 or later."""
    later = 0 if parity == "in an APU cycle" else 1
    source = IRQ_AFTER_WRITE.format(lead=WRITE_PARITY[parity], delay=delay(start + later - 5),
                                    steps="    INX\n" * 12)
    nes = make_nes(program(source, irq="irq"), accuracy="hardware")
    nes.runFrame()
    nes.runFrame()
    assert nes.cpuMem()[0x10] == steps


def test_inhibit_write_clears_the_flag_at_once(hw):
    _, apu = hw
    start = frame_reset_at(apu, 100, 0x00)
    apu.runHardware(start + FLAG_FROM + 10)
    assert apu.frameInterrupt
    write_at(apu, start + FLAG_FROM + 20, 0x4017, 0x40)
    assert not apu.frameInterrupt


IRQ_PROGRAM = """
    LDA #{mode}
    STA $4017
    CLI
loop: JMP loop
irq: INC $12
    LDA $4015
    STA $10
    AND #$40
    BEQ done
    INC $11
done: RTI
"""


@pytest.mark.parametrize("mode, irqs", [("$00", True), ("$80", False), ("$40", False)])
def test_frame_irq_reaches_the_cpu_in_4_step_mode(make_nes, mode, irqs):
    nes = make_nes(program(IRQ_PROGRAM.format(mode=mode), irq="irq"), accuracy="hardware")
    for _ in range(10):
        nes.runFrame()
    memory = nes.cpuMem()
    if irqs:
        # An IRQ with the frame flag per 29830 cycles, each acknowledged by
        # the handler's read.
        assert memory[0x11] in (9, 10)  # 10 frames of 29781 cycles
    else:
        assert memory[0x12] == 0


@pytest.mark.parametrize("region, flag_from, noise_15, dmc_15", [
    ("ntsc", 29828, 4068, 54), ("dendy", 29828, 4068, 54), ("pal", 33252, 3778, 50)])
def test_region_timing(workdir, region, flag_from, noise_15, dmc_15):
    """The frame flag's cycle and the slowest noise and fastest DMC periods
    of the console's region."""
    apu = t.apu(quarnel.NES(accuracy="hardware", region=region))
    start = frame_reset_at(apu, 100, 0x00)
    apu.runHardware(start + flag_from)
    assert not apu.frameInterrupt
    apu.runHardware(start + flag_from + 1)
    assert apu.frameInterrupt
    write_at(apu, apu.hwCycle, 0x400E, 0x0F)
    write_at(apu, apu.hwCycle, 0x4010, 0x0F)
    # The timers reload (in APU cycles) from the new periods at their next clock.
    apu.runHardware(apu.hwCycle + 2 * 4068)
    reloads = set()
    for _ in range(2 * 4068):
        apu.runHardware(apu.hwCycle + 1)
        reloads.add((apu.noiseTimer, apu.dmcTimer))
    assert max(noise for noise, _ in reloads) == noise_15 // 2 - 1
    assert max(dmc for _, dmc in reloads) == dmc_15 // 2 - 1


# --- Length counters at the half-frame clock --------------------------------------

@pytest.mark.parametrize("counter, loaded", [(0, True), (5, False)])
def test_length_reload_in_the_clock_cycle(hw, counter, loaded):
    """A load in the cycle of a half-frame clock is ignored when that clock
    takes a non-zero counter down; a counter at 0 loads."""
    _, apu = hw
    write_at(apu, 10, 0x4015, 0x01)
    start = frame_reset_at(apu, 100, 0x00)
    apu.runHardware(start + 50)
    counters = apu.lengthCounter
    counters[0] = counter
    apu.lengthCounter = counters
    write_at(apu, start + HALF_1, 0x4003, 0x08)  # length 254
    assert apu.lengthCounter[0] == (254 if loaded else counter - 1)
    # One cycle later the load goes through.
    write_at(apu, start + HALF_1 + 1, 0x4003, 0x08)
    assert apu.lengthCounter[0] == 254


@pytest.mark.parametrize("offset, halt, after", [
    (0, 0x20, 4),    # halt written in the clock's cycle: the clock still counts
    (-1, 0x20, 5),   # halt written before: held
    (0, 0x00, 5),    # unhalt written in the clock's cycle: still held
    (-1, 0x00, 4),   # ... written before: counted
])
def test_halt_takes_effect_after_the_clock_of_its_cycle(hw, offset, halt, after):
    _, apu = hw
    write_at(apu, 10, 0x4015, 0x01)
    write_at(apu, 12, 0x4000, 0x20 ^ halt)
    start = frame_reset_at(apu, 100, 0x00)
    apu.runHardware(start + 50)
    counters = apu.lengthCounter
    counters[0] = 5
    apu.lengthCounter = counters
    write_at(apu, start + HALF_1 + offset, 0x4000, halt)
    apu.runHardware(start + HALF_1 + 5)
    assert apu.lengthCounter[0] == after


LENGTH_WRITE = """
    LDA #$01
    STA $4015
    LDA #{control}
    STA $4000
{load}    LDA #$00
    STA $4017
{delay}    LDA #{value}
    STA {register}
    LDA #$30
    STA $4000
done: JMP done
"""


def length_after_write(make_nes, parity, control, load, after, value, register):
    """Pulse 1's length counter once `value` is written to `register` `after`
    cycles past a $4017 write (the halt set 6 cycles later holds it)."""
    later = 0 if parity == "in an APU cycle" else 1
    source = WRITE_PARITY[parity] + LENGTH_WRITE.format(
        control=control, load=load, delay=delay(after + later - 6), value=value, register=register)
    nes = make_nes(program(source), accuracy="hardware")
    nes.runFrame()
    return t.apu(nes).lengthCounter[0]


@pytest.mark.parametrize("parity", WRITE_PARITY)
@pytest.mark.parametrize("after, control, value, length", [
    (14914, "$10", "$30", 254),  # halted before the clock at 14915: held
    (14915, "$10", "$30", 253),  # halted in the clock's cycle: counted
    (14914, "$30", "$10", 253),  # released before the clock: counted
    (14915, "$30", "$10", 254),  # released in the clock's cycle: held
])
def test_halt_written_around_the_first_half_frame_after_a_4017_write(make_nes, parity, after, control, value,
                                                                      length):
    """blargg's len_halt_timing: the first half-frame clock comes 14915
    cycles after a $4017 write (14916 after one between APU cycles), and a
    halt written in its cycle takes effect after it."""
    load = "    LDA #$08\n    STA $4003\n"  # length 254
    assert length_after_write(make_nes, parity, control, load, after, value, "$4000") == length


@pytest.mark.parametrize("parity", WRITE_PARITY)
@pytest.mark.parametrize("after, loaded, length", [
    (14914, True, 253),  # reloaded, then clocked
    (14915, True, 1),    # in the clock's cycle, the counter at 2: ignored
    (14916, True, 254),  # after the clock: reloaded
    (14915, False, 254),  # in the clock's cycle, the counter at 0: reloaded
])
def test_length_reload_around_the_first_half_frame_after_a_4017_write(make_nes, parity, after, loaded, length):
    """blargg's len_reload_timing: a length load ($4003 = $08, 254) in the
    cycle of the half-frame clock 14915 cycles after a $4017 write is lost
    when the clock takes a non-zero counter down."""
    load = "    LDA #$18\n    STA $4003\n" if loaded else ""  # length 2, or left at 0
    assert length_after_write(make_nes, parity, "$10", load, after, "$08", "$4003") == length


# --- Sweeps, the linear counter, the noise register ----------------------------------

@pytest.mark.parametrize("period, sweep, muted", [
    (0x3FF, 0x00, False),  # target $7FE
    (0x400, 0x00, True),   # target $800: muted though the sweep is disabled
    (0x400, 0x01, False),  # shift 1: target $600
    (0x7FF, 0x08, False),  # negate mode never overflows
    (0x007, 0x08, True),   # a period below 8
])
def test_sweep_mutes_by_its_target_enabled_or_not(hw, period, sweep, muted):
    _, apu = hw
    write_at(apu, 10, 0x4015, 0x01)
    write_at(apu, 12, 0x4000, 0xBF)  # constant volume 15, halted
    write_at(apu, 14, 0x4001, sweep)
    write_at(apu, 16, 0x4002, period & 0xFF)
    write_at(apu, 18, 0x4003, period >> 8)
    heard = set()
    for cycle in range(20, 20 + 16 * (period + 1) * 2, 7):
        apu.runHardware(cycle)
        heard.add(round(apu.filterIn, 6))
    assert (len(heard) == 1) is muted


@pytest.mark.parametrize("pulse, target", [(0, 0x100 - 0x80 - 1), (1, 0x100 - 0x80)])
def test_sweep_negates_in_ones_complement_on_pulse_1(hw, pulse, target):
    _, apu = hw
    base = 0x4000 + 4 * pulse
    write_at(apu, 10, base + 1, 0x89)  # enabled, divider period 0, negate, shift 1
    write_at(apu, 12, base + 2, 0x00)
    write_at(apu, 14, base + 3, 0x01)  # period $100
    start = frame_reset_at(apu, 100, 0x00)
    apu.runHardware(start + HALF_1 + 1)
    assert apu.pulsePeriod[pulse] == target


def test_linear_counter_reloads_counts_down_and_stops_the_triangle(hw):
    _, apu = hw
    write_at(apu, 10, 0x4015, 0x04)
    write_at(apu, 12, 0x4008, 0x02)  # control clear, reload value 2
    write_at(apu, 14, 0x400A, 0x10)
    write_at(apu, 16, 0x400B, 0x08)  # length 254, linear reload flagged
    start = frame_reset_at(apu, 100, 0x00)
    counts = []
    for step in (QUARTER_1, HALF_1, QUARTER_3):
        apu.runHardware(start + step + 1)
        counts.append(apu.linearCounter)
    assert counts == [2, 1, 0]
    frozen = apu.triangleStep
    apu.runHardware(apu.hwCycle + 5000)
    assert apu.triangleStep == frozen


@pytest.mark.parametrize("mode, length", [(0x00, 32767), (0x80, 93)])
def test_noise_sequence_lengths(hw, mode, length):
    """From the power-on register (1), mode 0 repeats after 32767 shifts,
    mode 1 after 93. The fastest period shifts every 4 CPU cycles."""
    _, apu = hw
    write_at(apu, 10, 0x400E, mode)
    apu.runHardware(20)
    first, cycle, shifts = apu.noiseShift, apu.hwCycle, 0
    while shifts < 40000:
        cycle += 4
        shifts += 1
        apu.runHardware(cycle)
        if apu.noiseShift == first:
            break
    assert shifts == length


def test_dmc_output_steps_by_two_per_bit(make_nes):
    """A sample of $FF bytes (read by the DMC itself) raises the level 2 a bit."""
    prg = bytearray(0x8000)
    prg[0x4000:0x4010] = b"\xff" * 16  # $C000
    nes = make_nes(ines(bytes(prg)), accuracy="hardware")
    apu = t.apu(nes)
    apu.dmcReadsItself = True
    write_at(apu, 10, 0x4011, 0x40)
    write_at(apu, 12, 0x4010, 0x0F)  # 54 cycles a bit
    write_at(apu, 14, 0x4013, 0x00)  # one byte at $C000
    write_at(apu, 16, 0x4015, 0x10)
    levels = []
    for bit in range(24):
        apu.runHardware(20 + 54 * bit)
        levels.append(apu.dmcLevel)
    # The byte waits in the buffer for the silent output cycle under way to
    # end; then its 8 bits move the level up 2 each; then silence again.
    rises = [b - a for a, b in zip(levels, levels[1:])]
    assert rises.count(2) == 8 and set(rises) == {0, 2}
    assert levels[-1] == 0x40 + 16


# --- The DMC ----------------------------------------------------------------------

def test_dmc_irq_and_bytes_remaining(hw):
    nes, apu = hw
    apu.dmcReadsItself = True
    write_at(apu, 10, 0x4010, 0x8F)  # IRQ on, fastest rate
    write_at(apu, 12, 0x4013, 0x01)  # 17 bytes
    write_at(apu, 14, 0x4015, 0x10)
    assert apu.dmcBytesRemaining == 17
    assert read_at(apu, 16) & 0x10
    # One byte per 8 x 54 cycles; the first at once.
    apu.runHardware(20 + 16 * 8 * 54 - 200)
    assert read_at(apu, apu.hwCycle) & 0x10 and not apu.irqLine()
    apu.runHardware(20 + 17 * 8 * 54)
    assert apu.dmcBytesRemaining == 0
    assert apu.irqLine()
    assert read_at(apu, apu.hwCycle) == 0x80  # the read leaves the DMC's flag
    assert apu.irqLine()
    write_at(apu, apu.hwCycle, 0x4015, 0x00)  # a $4015 write clears it
    assert not apu.irqLine()


def test_dmc_irq_cleared_by_4010_without_irq_bit(hw):
    _, apu = hw
    apu.dmcReadsItself = True
    write_at(apu, 10, 0x4010, 0x8F)
    write_at(apu, 12, 0x4013, 0x00)  # 1 byte
    write_at(apu, 14, 0x4015, 0x10)
    apu.runHardware(100)
    assert apu.dmcInterrupt
    write_at(apu, 200, 0x4010, 0x0F)
    assert not apu.irqLine()


@pytest.mark.parametrize("parity, delay", [(0, 2), (1, 3)])
def test_dmc_asks_for_its_first_byte_by_dma(hw, parity, delay):
    nes, apu = hw
    apu.dmcReadsItself = False
    write_at(apu, 10, 0x4012, 0x05)  # $C140
    write_at(apu, 12, 0x4013, 0x01)  # 17 bytes
    write_at(apu, 100 + parity, 0x4015, 0x10)
    # The CPU halts on the 2nd or 3rd cycle after the write: a get cycle.
    assert apu.nextDmcDmaCycle() == 100 + parity + delay
    apu.runHardware(99 + parity + delay)
    assert not apu.dmcDmaWanted()
    apu.runHardware(100 + parity + delay)
    assert apu.dmcDmaWanted() and apu.dmcDmaAddress() == 0xC140
    # Until the CPU takes it, it stays wanted; the byte then fills the buffer.
    apu.runHardware(400)
    assert apu.dmcDmaWanted()
    apu.dmcDmaDone(0xA5)
    assert not apu.dmcDmaWanted()
    assert apu.dmcSampleBuffer == 0xA5 and apu.dmcBytesRemaining == 16 and apu.dmcCurrentAddress == 0xC141


def test_dmc_disable_clears_bytes_but_the_buffer_plays_on(hw):
    _, apu = hw
    apu.dmcReadsItself = True
    write_at(apu, 12, 0x4013, 0x02)
    write_at(apu, 14, 0x4015, 0x10)
    apu.runHardware(30)
    assert not apu.dmcBufferEmpty
    write_at(apu, 40, 0x4015, 0x00)
    assert apu.dmcBytesRemaining == 0 and read_at(apu, 50) == 0
    assert not apu.dmcBufferEmpty  # the byte fetched still plays


# --- Samples ------------------------------------------------------------------------

def last_sample(apu):
    return apu.writeBuffer[(apu.samplesProduced - 1) % 1024]


def test_samples_come_44100_times_per_cpu_second(hw):
    _, apu = hw
    apu.runHardware(1_000_000)
    # A sample at each cycle c (from 0) where c x 44100 / CPU rate passes a whole number.
    assert apu.samplesProduced == 999_999 * 44100 // CPU_RATE


def mix(t_level=0, n=0, d=0, pulses=0):
    pulse = 0 if pulses == 0 else 95.88 / (8128 / pulses + 100)
    tnd_sum = t_level / 8227 + n / 12241 + d / 22638
    return pulse + (0 if tnd_sum == 0 else 159.79 / (1 / tnd_sum + 100))


def test_dmc_steps_follow_the_non_linear_mixer(hw):
    """The jump in the samples as $4011 moves the DMC's level: a linear
    mixer would make 0 -> 64 and 64 -> 127 about the same size."""
    _, apu = hw
    cycle, jumps = 100, []
    for level in (0, 64, 127):
        apu.runHardware(cycle)
        before = last_sample(apu)
        write_at(apu, cycle, 0x4011, level)
        apu.runHardware(cycle + 45)  # one sample on
        jumps.append(last_sample(apu) - before)
        cycle += 40_000
    # The triangle rests at its first step (15) from power-on.
    expect_64 = (mix(15, d=64) - mix(15, d=0)) * 32767
    expect_127 = (mix(15, d=127) - mix(15, d=64)) * 32767
    assert jumps[1] == pytest.approx(expect_64, rel=0.03)
    assert jumps[2] == pytest.approx(expect_127, rel=0.03)
    assert jumps[1] / jumps[2] > 1.4


def test_pulses_add_non_linearly(hw):
    """The level the filter takes in: two pulses at volume 15 on their high
    step, beside the triangle resting at 15, as the formulas mix them."""
    _, apu = hw
    write_at(apu, 10, 0x4015, 0x03)
    for base in (0x4000, 0x4004):
        write_at(apu, apu.hwCycle, base, 0xFF)  # duty 3 (high at step 0), halt, constant volume 15
        write_at(apu, apu.hwCycle, base + 2, 0xFF)
        # Period $3FF (the sweep's target, $7FE, does not mute).
        write_at(apu, apu.hwCycle, base + 3, 0x0B)
    # Once the timers count from the new period, the sequencers back to step 0.
    apu.runHardware(apu.hwCycle + 10)
    write_at(apu, apu.hwCycle, 0x4003, 0x0B)
    write_at(apu, apu.hwCycle, 0x4007, 0x0B)
    apu.runHardware(apu.hwCycle + 100)
    assert apu.filterIn == pytest.approx(mix(15, pulses=30), rel=1e-5)
    assert apu.filterIn - mix(15) < 2 * (mix(15, pulses=15) - mix(15)) * 0.95


def test_samples_of_a_tone_at_its_pitch(make_nes):
    source = """
        LDA #$01
        STA $4015
        LDA #$BF
        STA $4000
        LDA #$FD
        STA $4002
        LDA #$08
        STA $4003
    halt: JMP halt
    """
    nes = make_nes(program(source), accuracy="hardware")
    for _ in range(30):
        nes.runFrame()
    data = nes.drainAudio()[-20000:]
    rising = np.flatnonzero((data[:-1] <= 0) & (data[1:] > 0))
    pitch = (len(rising) - 1) * 44100 / (rising[-1] - rising[0])
    assert pitch == pytest.approx(CPU_RATE / (16 * (0xFD + 1)), rel=0.01)


# --- Reset and snapshots ----------------------------------------------------------------

def test_reset_silences_and_restarts_the_frame_counter(hw):
    nes, apu = hw
    write_at(apu, 10, 0x4015, 0x1F)
    write_at(apu, 12, 0x4003, 0x08)
    write_at(apu, 14, 0x4011, 0x7F)
    write_at(apu, 16, 0x4017, 0x80)
    apu.runHardware(20_000)
    apu.frameInterrupt = True
    decay = apu.envelopeDecay[0]
    nes.reset()
    assert apu.lengthCounter == [0, 0, 0, 0] and apu.channelEnabled == [False] * 5
    assert not apu.irqLine()
    assert apu.triangleStep == 0 and apu.dmcLevel == 1
    # The last $4017 write repeated: 5-step mode again, its sequence started
    # as at power-on, its clocks given at once (the envelope, its divider
    # period 0, decays a step).
    assert apu.hwRegisters[0x17] == 0x80 and apu.frameFiveStep
    assert apu.frameCount == 8 and apu.frameResetDelay == 0
    assert 0 < decay and apu.envelopeDecay[0] == decay - 1


def cycles_to_first_frame_flag(nes, apu):
    """CPU cycles from the first instruction to the first frame flag."""
    first = cycle = nes.cycleCount()
    apu.runHardware(cycle)
    while not apu.frameInterrupt:
        cycle += 1
        apu.runHardware(cycle)
    return cycle - first


@pytest.mark.parametrize("resets", [0, 1, 2])
def test_frame_counter_at_the_first_instruction_after_power_on_and_reset(hw, resets):
    """At power-on the APU counts the CPU's seven-cycle reset sequence as
    well; after a reset it starts once the sequence is run. Either way the
    first instruction finds the sequence 8 cycles along (apu_reset's
    4017_timing measures the $4017 write 9 cycles before it)."""
    nes, apu = hw
    for _ in range(resets):
        nes.runFrame()
        nes.reset()
    assert cycles_to_first_frame_flag(nes, apu) == FLAG_FROM - 8


def test_snapshot_restores_the_hardware_apu_exactly(make_nes):
    image = program(ALL_CHANNELS)
    first = make_nes(image, accuracy="hardware")
    for _ in range(7):
        first.runFrame()
    first.drainAudio()
    snapshot = first.snapshot()
    for _ in range(5):
        first.runFrame()
    expected, status = first.drainAudio(), first.cpuMem()[0x10]
    second = make_nes(image, name="second.nes", accuracy="hardware")
    second.restore(snapshot)
    second.drainAudio()
    for _ in range(5):
        second.runFrame()
    assert np.array_equal(second.drainAudio(), expected)
    assert second.cpuMem()[0x10] == status
    assert t.firstDifference(first, second) == ""
