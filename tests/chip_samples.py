"""The expansion sound chips' sample checks: a program of labelled register
writes, the CPU cycle each write lands at, and the samples a model of the
chip gives beside a silent APU."""
import _quarnel_testing as t

# The APU's writes for the silent-chip checks: both pulses, the triangle and
# the noise playing, the DAC at $40.
APU_PROGRAM = [(0x4015, 0x0F), (0x4000, 0xBF), (0x4002, 0x9D), (0x4003, 0x08), (0x4004, 0x7A), (0x4006, 0x42),
               (0x4007, 0x08), (0x4008, 0xFF), (0x400A, 0x80), (0x400B, 0x08), (0x400C, 0x3F), (0x400E, 0x04),
               (0x400F, 0x08), (0x4011, 0x40)]


def labelled_writes(writes, address_of=lambda address: address):
    """Each (address, value) written in turn, the STAs labelled w0, w1 ...;
    `address_of` maps an address onto the board's wiring."""
    body = []
    for n, (address, value) in enumerate(writes):
        body += [f"LDA #${value:02X}", f"w{n}: STA ${address_of(address):04X}"]
    return body


def written_at(nes, labels, count):
    """Steps to each write's STA (labelled w0, w1 ...) and notes its cycle:
    the chip takes a write at the cycle its instruction starts."""
    cpu, at = t.cpu(nes), []
    for n in range(count):
        while cpu.PC != labels[f"w{n}"]:
            t.step(nes)
        at.append(cpu.cycles)
    return at


def expected_samples(nes, count, chip, at, writes, output):
    """The first `count` samples: `chip` (a model with write(address, value)
    and cycle()) stepped a CPU cycle at a time from power-on, each write
    taken at the start of the cycle in `at`, and `output(chip)` read at each
    sample's cycle (twice its APU cycle: sample n falls in APU cycle
    ceil((n + 1) x APU rate / 44100))."""
    apu = t.apu(nes)
    rate, per_second = apu.sampleRate, apu.cyclesPerSecond
    cycle, expected, pending = 0, [], list(zip(at, writes))
    for n in range(count):
        due = 2 * (-(-(n + 1) * per_second // rate))
        while cycle < due:
            while pending and pending[0][0] == cycle:
                chip.write(*pending.pop(0)[1])
            chip.cycle()
            cycle += 1
        while pending and pending[0][0] == cycle:
            chip.write(*pending.pop(0)[1])
        expected.append(output(chip))
    assert not pending, f"writes after the last sample: {pending}"
    return expected


def snapshot_after(make_nes, image, steps, frames=3):
    """A console of `image` after `frames` frames and `steps` instructions,
    and the snapshot taken there."""
    nes = make_nes(image, "a.nes")
    for _ in range(frames):
        nes.runFrame()
    for _ in range(steps):
        t.step(nes)
    return nes, nes.snapshot()


def heard_side_by_side(a, b, frames):
    """What each of two consoles plays over the next `frames` frames (they
    run a frame each in turn, what they played before dropped)."""
    a.drainAudio()
    b.drainAudio()
    for _ in range(frames):
        a.runFrame()
        b.runFrame()
    return a.drainAudio(), b.drainAudio()
