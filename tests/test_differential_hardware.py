"""The hardware model's lagging frame loop against the lag-free cycle CPU
(src/reference/cpu_cycle.cpp: before every bus cycle the PPU dot by dot and
the APU cycle by cycle, every read looking for a DMA). Two hardware consoles
run the same cartridge side by side, the fast one in slices of its own frame
loop, the literal one instruction by instruction up to the same cycle; all
their registers, counters and memories must agree after every slice. A
failure names the seed, the slice and the first field that differs. And
nestest's golden log, line by line, unofficial opcodes and cycle counts
included."""
import random
import re

import pytest

import _quarnel_testing as t
from nesbuild import assemble, ines, program
from roms import rom_path
from test_differential import BOARDS, _action, _control, _raw, _setup, cartridge

# Opcodes that halt the 2A03 until reset.
JAMS = {0x02, 0x12, 0x22, 0x32, 0x42, 0x52, 0x62, 0x72, 0x92, 0xB2, 0xD2, 0xF2}
CONTROL = {0x00, 0x20, 0x40, 0x4C, 0x60, 0x6C} | {0x10 + 0x20 * i for i in range(8)}


def length(opcode):
    """An opcode's length on the 2A03, from its addressing column."""
    column, odd = (opcode >> 2) & 7, opcode & 1
    return [2, 2, 2 if odd else 1, 3, 2, 2, 3 if odd else 1, 3][column]


def cpu_cartridge(seed):
    """Every opcode but the halts and the control transfers, once per pass,
    with random registers and flags before it and operands aimed at every
    range of the memory map; control transfers (branches across pages, BRK,
    RTI, JMP indirect) and register traffic between."""
    rng = random.Random(seed)
    mapper = rng.choice(sorted(BOARDS))
    nmi_on = rng.random() < 0.5
    irq_ok = rng.random() < 0.7
    lines = ["reset:", "SEI", "LDX #$FF", "TXS", f"LDA #${0x80 if nmi_on else 0:02X}", "STA $2000",
             "LDA #$1E", "STA $2001", "main:"]
    opcodes = [op for op in range(256) if op not in CONTROL | JAMS]
    rng.shuffle(opcodes)
    for n, opcode in enumerate(opcodes):
        lines += _setup(rng, irq_ok) + _raw(opcode, length(opcode), rng)
        if rng.random() < 0.25:
            lines += _control(rng, n, irq_ok)
        if rng.random() < 0.08:
            lines += _action(rng, mapper, nmi_on)
    lines += ["LDX #$FF", "TXS", "JMP main", "subroutine: RTS", "nmi: PHA", "LDA $2002", "PLA", "RTI",
              "irq: PHA"]
    if mapper in (4, 118, 119):
        lines += ["STA $E000", "STA $E001"]
    elif mapper == 69:
        lines += ["LDA #$0D", "STA $8000", "LDA #$81", "STA $A000"]
    elif mapper == 40:
        lines += ["STA $8000", "STA $A000"]
    lines += ["LDA $4015", "PLA", "RTI"]
    code, labels = assemble("\n".join(lines), 0xE000)
    bank = bytearray(0x2000)
    bank[:len(code)] = code
    for where, label in ((0x1FFA, "nmi"), (0x1FFC, "reset"), (0x1FFE, "irq")):
        bank[where:where + 2] = labels[label].to_bytes(2, "little")
    prg_banks, chr_banks = BOARDS[mapper]
    chr = bytes(rng.randrange(256) for _ in range(0x2000 * chr_banks))
    return ines(bytes(bank) * prg_banks, chr, mapper=mapper, vertical=rng.random() < 0.5), mapper


def side_by_side(make_nes, image, slices, slice_cycles, region="ntsc"):
    fast = make_nes(image, "fast.nes", accuracy="hardware", region=region)
    literal = make_nes(image, "literal.nes", accuracy="hardware", region=region)
    return t.hardwareDifferential(fast, literal, slices, slice_cycles)


@pytest.mark.parametrize("seed", range(12))
def test_random_programs_agree_with_the_lag_free_cpu(make_nes, seed):
    image, mapper = cartridge(seed, spin=seed % 2 == 1)
    slice_cycles = [1, 97, 3000, 30000][seed % 4]
    slices = 60_000 // max(1, slice_cycles // 4) if slice_cycles < 3000 else 40
    done, steps, difference = side_by_side(make_nes, image, min(slices, 4000), slice_cycles)
    assert difference == "", f"seed {seed} (mapper {mapper}), slice {done}, step {steps}: {difference}"
    assert steps > 1000


@pytest.mark.parametrize("seed", range(12))
def test_every_opcode_agrees_with_the_lag_free_cpu(make_nes, seed):
    image, mapper = cpu_cartridge(seed)
    slice_cycles = [1, 113, 5000][seed % 3]
    slices = {1: 4000, 113: 400, 5000: 30}[slice_cycles]
    done, steps, difference = side_by_side(make_nes, image, slices, slice_cycles)
    assert difference == "", f"seed {seed} (mapper {mapper}), slice {done}, step {steps}: {difference}"
    assert steps > 1000


# PAL (16 dots every 5 CPU cycles, 312 lines) and the Dendy (312 lines, the
# vblank flag at line 291): the lagging loop's dot arithmetic and frame
# predictions against the literal CPU's dot-by-dot PPU.
@pytest.mark.parametrize("region", ["pal", "dendy"])
@pytest.mark.parametrize("seed", [1, 2, 4, 7])
def test_random_programs_agree_with_the_lag_free_cpu_in_other_regions(make_nes, region, seed):
    image, mapper = cartridge(seed, spin=seed % 2 == 1)
    slice_cycles = [1, 97, 3000, 30000][seed % 4]
    slices = 60_000 // max(1, slice_cycles // 4) if slice_cycles < 3000 else 40
    done, steps, difference = side_by_side(make_nes, image, min(slices, 4000), slice_cycles, region)
    assert difference == "", f"{region} seed {seed} (mapper {mapper}), slice {done}, step {steps}: {difference}"
    assert steps > 1000


@pytest.mark.parametrize("region", ["pal", "dendy"])
@pytest.mark.parametrize("seed", [0, 1, 2])
def test_every_opcode_agrees_with_the_lag_free_cpu_in_other_regions(make_nes, region, seed):
    image, mapper = cpu_cartridge(seed)
    slice_cycles = [1, 113, 5000][seed % 3]
    slices = {1: 4000, 113: 400, 5000: 30}[slice_cycles]
    done, steps, difference = side_by_side(make_nes, image, slices, slice_cycles, region)
    assert difference == "", f"{region} seed {seed} (mapper {mapper}), slice {done}, step {steps}: {difference}"
    assert steps > 1000


WAIT_FOR_NMI = """
reset: SEI
    LDX #$FF
    TXS
    LDA #$80
    STA $2000
    LDA #$1E
    STA $2001
spin: JMP spin
nmi: INC $10
    LDA $2002
    LDA $10
    STA $2005
    STA $2005
    LDA #2
    STA $4014
    RTI
"""


@pytest.mark.parametrize("slice_cycles, region", [(1000, "ntsc"), (29781, "ntsc"), (100_000, "ntsc"),
                                                   (33247, "pal"), (1000, "dendy")])
def test_a_skipped_wait_ends_where_the_nmi_comes(make_nes, slice_cycles, region):
    """The frame loop skips the passes of `JMP *`; the NMI that ends the
    wait must come on the same cycle as on the lag-free CPU, which runs
    every pass."""
    image = program(WAIT_FOR_NMI, nmi="nmi", reset="reset")
    done, steps, difference = side_by_side(make_nes, image, 3_000_000 // slice_cycles, slice_cycles, region)
    assert difference == "", f"slice {done}, step {steps}: {difference}"
    assert steps > 100_000  # the literal CPU ran the passes the fast one skipped


def test_the_comparison_sees_the_hardware_fields(make_nes):
    image, _ = cartridge(0)
    fast = make_nes(image, "fast.nes", accuracy="hardware")
    literal = make_nes(image, "literal.nes", accuracy="hardware")
    assert t.hardwareDifferential(fast, literal, 5, 100)[2] == ""
    t.cpu(literal).joypadLast = [1, 0]
    assert "joypadLast" in t.firstDifference(fast, literal, False, True)


LINE = re.compile(r"^([0-9A-F]{4}) .*A:([0-9A-F]{2}) X:([0-9A-F]{2}) Y:([0-9A-F]{2}) "
                  r"P:([0-9A-F]{2}) SP:([0-9A-F]{2}) .*CYC:(\d+)")


@pytest.mark.parametrize("step", ["fast", "literal"])
def test_nestest_every_line_with_its_cycle(make_nes, step):
    """The whole log, the unofficial opcodes' part too: registers (B, which
    the chip does not hold, left out) and the cycle count, which starts at
    7, the reset sequence's."""
    log = rom_path("cpu/nestest/nestest.log").read_text().splitlines()
    nes = make_nes(rom_path("cpu/nestest/nestest.nes").read_bytes(), accuracy="hardware")
    cpu = t.cpu(nes)
    assert (cpu.cycles, cpu.SP, cpu.A, cpu.X, cpu.Y) == (7, 0xFD, 0, 0, 0)
    cpu.PC = 0xC000
    advance = t.step if step == "fast" else t.hardwareReferenceStep
    for number, line in enumerate(log, start=1):
        pc, a, x, y, p, sp = (int(v, 16) for v in LINE.match(line).groups()[:6])
        cyc = int(LINE.match(line).group(7))
        state = (cpu.PC, cpu.A, cpu.X, cpu.Y, cpu.P & 0xEF, cpu.SP, cpu.cycles)
        assert state == (pc, a, x, y, p & 0xEF, sp, cyc), f"log line {number}: {line}"
        advance(nes)
    assert number == 8991
    assert (nes.cpuMem()[2], nes.cpuMem()[3]) == (0, 0)
