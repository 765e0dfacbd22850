"""The hardware model's lagging frame loop against the lag-free cycle CPU
(src/reference/cpu_cycle.cpp: before every bus cycle the PPU dot by dot and
the APU cycle by cycle, every read looking for a DMA). Two hardware consoles
run the same cartridge side by side, the fast one in slices of its own frame
loop, the literal one instruction by instruction up to the same cycle; all
their registers, counters and memories must agree after every slice. A
failure names the seed, the slice and the first field that differs. And
nestest's golden log, line by line, unofficial opcodes and cycle counts
included."""
import re

import pytest

import _quarnel_testing as t
from nesbuild import program
from roms import rom_path
from test_differential import BOARDS, cartridge, cpu_cartridge
from wait_loops import LOOPS, MOVING_LOOPS, REGISTER_WAITS, SCENES, TOGGLE
from wait_loops import cartridge as wait_cartridge


def length(opcode):
    """An opcode's length on the 2A03, from its addressing column."""
    column, odd = (opcode >> 2) & 7, opcode & 1
    return [2, 2, 2 if odd else 1, 3, 2, 2, 3 if odd else 1, 3][column]


def hardware_cpu_cartridge(seed):
    """Every opcode but the halts and the control transfers once per pass,
    all from ROM (cpu_cartridge), on a board drawn from BOARDS."""
    return cpu_cartridge(seed, [length(op) for op in range(256)], boards=BOARDS, halts=False, from_ram=False)


def side_by_side(make_nes, image, slices, slice_cycles, region="ntsc"):
    fast = make_nes(image, "fast.nes", accuracy="hardware", region=region)
    literal = make_nes(image, "literal.nes", accuracy="hardware", region=region)
    return t.hardwareDifferential(fast, literal, slices, slice_cycles)


# Beside the first seeds, ones that once found a fault: 7225 and 7244 a
# board register access that caught the PPU up just past the vblank flag's
# rise, before the edge detector sampled it, with no poll then due to look
# again.
@pytest.mark.parametrize("seed", [*range(12), 7225])
def test_random_programs_agree_with_the_lag_free_cpu(make_nes, seed):
    image, mapper = cartridge(seed, spin=seed % 2 == 1)
    slice_cycles = [1, 97, 3000, 30000][seed % 4]
    slices = 60_000 // max(1, slice_cycles // 4) if slice_cycles < 3000 else 40
    done, steps, difference = side_by_side(make_nes, image, min(slices, 4000), slice_cycles)
    assert difference == "", f"seed {seed} (mapper {mapper}), slice {done}, step {steps}: {difference}"
    assert steps > 1000


@pytest.mark.parametrize("seed", [*range(12), 7244])
def test_every_opcode_agrees_with_the_lag_free_cpu(make_nes, seed):
    image, mapper = hardware_cpu_cartridge(seed)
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
    image, mapper = hardware_cpu_cartridge(seed)
    slice_cycles = [1, 113, 5000][seed % 3]
    slices = {1: 4000, 113: 400, 5000: 30}[slice_cycles]
    done, steps, difference = side_by_side(make_nes, image, slices, slice_cycles, region)
    assert difference == "", f"{region} seed {seed} (mapper {mapper}), slice {done}, step {steps}: {difference}"
    assert steps > 1000


@pytest.mark.parametrize("seed", range(100, 112))
def test_sprite_crowds_agree_with_the_lag_free_cpu(make_nes, seed):
    """Sprite tables crowded onto a band of lines (eight and more a line,
    others off every line), at the line edges, flipped, behind, 8x16 when
    PPUCTRL says so: evaluation, overflow, the sprite fetches and hits,
    with slices ending at any dot."""
    image, mapper = cartridge(seed, sprites=True)
    slice_cycles = [1, 97, 3000, 30000][seed % 4]
    done, steps, difference = side_by_side(make_nes, image, 200_000 // slice_cycles + 20, slice_cycles)
    assert difference == "", f"seed {seed} (mapper {mapper}), slice {done}, step {steps}: {difference}"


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


@pytest.mark.parametrize("loop", LOOPS)
@pytest.mark.parametrize("scene", SCENES)
def test_a_skipped_wait_loop_leaves_what_stepping_every_pass_would(make_nes, scene, loop):
    """The frame loop skips the passes of a loop that comes back to the state
    it began in having only read RAM and program memory; what the skipped
    passes would have let happen (NMI, board and DMC IRQs, DMC fetches, the
    frame's end) must happen on the same cycle as on the lag-free CPU."""
    board, ppuctrl, start, nmi, irq = SCENES[scene]
    wait_setup, spin_at, lines, flag = LOOPS[loop]
    # The APU's frame IRQ, on from power-on, would hold the IRQ line up
    # where a handler never reads $4015: it is inhibited first.
    if irq:
        start = ["LDA #$40", "STA $4017", *start]
    image = wait_cartridge(board, ppuctrl, start, nmi, irq, wait_setup, spin_at, lines, flag)
    fast = make_nes(image, "fast.nes", accuracy="hardware")
    literal = make_nes(image, "literal.nes", accuracy="hardware")
    done, steps, difference = t.hardwareDifferential(fast, literal, 30, 25_000)
    assert difference == "", f"slice {done}, step {steps}: {difference}"
    # The handlers ran every frame or more often once the setup's two frames
    # were done; without them nothing counts.
    handled, waits = fast.cpuMem()[0x12], fast.cpuMem()[0x11]
    assert handled >= 9 if nmi or irq else handled == 0
    # Each handler ended a wait on a flag.
    assert waits >= 9 if flag is not None and (nmi or irq) else waits == 0


STEPPED_LOOPS = {**{wait: ([], loop) for wait, loop in REGISTER_WAITS.items()},
                 **{f"moving {name}": moving for name, moving in MOVING_LOOPS.items()}}


@pytest.mark.parametrize("name", STEPPED_LOOPS)
def test_loops_that_read_registers_or_move_on_are_stepped(make_nes, name):
    """Loops whose passes read a register, or come back with a register,
    the flags or the stack pointer moved on, are run pass by pass."""
    wait_setup, loop = STEPPED_LOOPS[name]
    image = wait_cartridge(0, 0x80, ["LDA #$00", "STA $4017"], ["INC $12"], [], wait_setup, 0xF100, loop,
                           None, after_loop=TOGGLE + ["INC $13"])
    fast = make_nes(image, "fast.nes", accuracy="hardware")
    literal = make_nes(image, "literal.nes", accuracy="hardware")
    done, steps, difference = t.hardwareDifferential(fast, literal, 30, 25_000)
    assert difference == "", f"slice {done}, step {steps}: {difference}"
    assert fast.cpuMem()[0x12] >= 9
