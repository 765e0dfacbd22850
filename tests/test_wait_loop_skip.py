"""The frame loop's skip of wait loops: a loop whose pass ends in the state it
began in, having only read memory nobody else writes (`JMP *`, `LDA flag /
BEQ back`), is not interpreted pass by pass; time jumps to the last whole
pass before the next point anything could be seen. Whatever the skipped
passes would have let happen meanwhile must still happen, on its own cycle:
the frame ends, NMI, board and DMC IRQs, DMC fetches and the sound, the
registers read by loops that must not be skipped.

Each program runs a frame at a time with runFrame (which skips) beside the
literal reference models (which step every instruction, every dot and every
APU cycle) brought to the same CPU cycle; after every frame their registers,
counters, memories, pictures and samples must agree. The handlers switch
the background off for a few dots wherever they run, so the picture shows
the cycle an interrupt began on: one pass late moves the gap by three or
more dots."""
import pytest

import _quarnel_testing as t
from wait_loops import LOOPS, MOVING_LOOPS, REGISTER_WAITS, SCENES, TOGGLE, cartridge

FRAMES = 10


def agree_with_the_reference(make_nes, image):
    fast = make_nes(image, "fast.nes")
    literal = make_nes(image, "literal.nes")
    frames, difference = t.differentialFrames(fast, literal, FRAMES)
    assert difference == "", f"frame {frames}: {difference}"
    return fast


@pytest.mark.parametrize("loop", LOOPS)
@pytest.mark.parametrize("scene", SCENES)
def test_a_skipped_wait_loop_leaves_what_stepping_it_would(make_nes, scene, loop):
    board, ppuctrl, start, nmi, irq = SCENES[scene]
    wait_setup, spin_at, lines, flag = LOOPS[loop]
    fast = agree_with_the_reference(
        make_nes, cartridge(board, ppuctrl, start, nmi, irq, wait_setup, spin_at, lines, flag))
    # The handlers ran every frame or more often, once the setup's two
    # frames were done; without them nothing counts.
    handled = fast.cpuMem()[0x12]
    assert handled >= FRAMES - 3 if nmi or irq else handled == 0
    assert t.ppu(fast).frameCount == FRAMES


@pytest.mark.parametrize("wait", REGISTER_WAITS)
def test_wait_loops_on_a_register_see_it_change_on_time(make_nes, wait):
    image = cartridge(0, 0x00, ["LDA #$00", "STA $4017"], [], [], [], 0xF100, REGISTER_WAITS[wait], None,
                      after_loop=TOGGLE + ["INC $12"])
    fast = agree_with_the_reference(make_nes, image)
    # Once a frame after the setup (the vertical blank's delay ends a frame on).
    assert fast.cpuMem()[0x12] >= FRAMES - 4


@pytest.mark.parametrize("moving", MOVING_LOOPS)
def test_a_loop_whose_state_moves_is_stepped_pass_by_pass(make_nes, moving):
    setup, loop = MOVING_LOOPS[moving]
    image = cartridge(0, 0x80, [], ["INC $12"], [], setup, 0xF100, loop, None)
    fast = agree_with_the_reference(make_nes, image)
    assert fast.cpuMem()[0x12] >= FRAMES - 3
