"""The hardware APU's fast path against its literal model (built into
_quarnel_testing from src/reference/apu_hardware_cycle.cpp): two hardware
consoles' APUs driven by the same seeded random register traffic (random
registers, values, $4015 reads, DMC DMAs and gaps in cycles), the fast one
in spans, the literal one cycle by cycle. After every access all their
fields and samples must agree, and the fast one's IRQ and DMA predictions
must never come after the event. A failure names the seed, the access and
the first field that differs."""
import random

import pytest

import _quarnel_testing as t
from nesbuild import blob, ines

REGISTERS = [0x4000, 0x4001, 0x4002, 0x4003, 0x4004, 0x4005, 0x4006, 0x4007, 0x4008, 0x400A, 0x400B,
             0x400C, 0x400E, 0x400F, 0x4010, 0x4011, 0x4012, 0x4013, 0x4015, 0x4017]


def _gap(rng):
    kind = rng.random()
    if kind < 0.4:
        return rng.randrange(0, 12)
    if kind < 0.8:
        return rng.randrange(12, 2000)
    return rng.randrange(2000, 40000)


def _value(rng, address):
    if address == 0x4015:
        return rng.choice([0x1F, 0x0F, 0x10, 0x00, rng.randrange(256)])
    if address == 0x4017:
        return rng.choice([0x00, 0x40, 0x80, 0xC0])
    if address == 0x4013:
        return rng.randrange(0, 4)  # short samples: they end, loop and interrupt often
    if address == 0x4010:
        return rng.choice([0x0F, 0x8F, 0x4F, 0xCE, rng.randrange(256)])
    if address in (0x4002, 0x4006, 0x400A):
        return rng.choice([rng.randrange(256), rng.randrange(8)])  # fast timers too
    if address == 0x400E:
        return rng.randrange(256) & 0x8F
    return rng.randrange(256)


def ops_for(seed, count, dma_by_driver):
    rng = random.Random(seed)
    ops = []
    for _ in range(count):
        kind = rng.random()
        if kind < 0.1:
            ops.append((_gap(rng), 1, 0x4015, 0))
        elif dma_by_driver and kind < 0.3:
            ops.append((rng.randrange(0, 8), 2, 0, 0))
        else:
            address = rng.choice(REGISTERS)
            ops.append((_gap(rng), 0, address, _value(rng, address)))
    return ops


@pytest.mark.parametrize("dma_by_driver", [False, True], ids=["dmc-reads-itself", "dma-by-cpu"])
@pytest.mark.parametrize("seed", range(6))
def test_fast_apu_matches_the_literal_one(make_nes, seed, dma_by_driver):
    image = ines(blob(0x8000, seed))
    fast = make_nes(image, name="fast.nes", accuracy="hardware")
    literal = make_nes(image, name="literal.nes", accuracy="hardware")
    for unit in (fast, literal):
        t.apu(unit).dmcReadsItself = not dma_by_driver
    ops = ops_for(seed, 1500, dma_by_driver)
    done, difference = t.hardwareApuDifferential(fast, literal, ops)
    assert difference == "", f"seed {seed}, access {done} {ops[done]}: {difference}"
    assert done == len(ops)
    # The traffic made the APU do what it can: samples, IRQs, DMC bytes.
    assert t.apu(fast).samplesProduced > 1000


def test_the_comparison_sees_a_difference(make_nes):
    """The driver reports a field that differs, so a silent pass means the
    models agreed."""
    image = ines(blob(0x8000, 1))
    fast = make_nes(image, name="fast.nes", accuracy="hardware")
    literal = make_nes(image, name="literal.nes", accuracy="hardware")
    t.apu(literal).noiseShift = 2
    done, difference = t.hardwareApuDifferential(fast, literal, [(10, 0, 0x4000, 0x30)])
    assert done == 0 and difference.startswith("apu.noiseShift")
