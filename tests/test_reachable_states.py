"""Every state the console reaches by itself can be saved and restored, and a
snapshot that could break it is refused: the ranges restore accepts are those
the units produce."""
import pytest

import _quarnel_testing as t
from nesbuild import program


def field_at(nes, name):
    """Where a field sits in the full snapshot format (version 1)."""
    (field,) = [f for f in t.recordFields(nes) if f["name"] == name and f["index"] in (-1, 0)]
    return 16 + field["position"], field["width"]


def patched(nes, name, value):
    data = bytearray(t.fullSnapshot(nes))
    at, width = field_at(nes, name)
    data[at:at + width] = value.to_bytes(width, "little", signed=value < 0)
    return bytes(data)


# Pulse 1 with its sweep adding the whole period (shift 0) every half frame:
# the period doubles past $7FF, muted, and goes on moving.
SWEEP_PAST_7FF = """
    LDA #$01
    STA $4015
    LDA #$BF
    STA $4000
    LDA #$80
    STA $4001
    LDA #$40
    STA $4002
    LDA #$08
    STA $4003
    LDA #$40
    STA $4017
loop:
    JMP loop
"""

# v set to $3F80, then moved on by 768 PPUDATA reads of increment 32.
V_PAST_7FFF = """
    LDA #$04
    STA $2000
    LDA #$3F
    STA $2006
    LDA #$80
    STA $2006
    LDY #3
    LDX #0
step:
    LDA $2007
    DEX
    BNE step
    DEY
    BNE step
loop:
    JMP loop
"""


def test_a_sweep_carrying_the_period_past_7ff_leaves_a_snapshot_that_restores(make_nes):
    nes = make_nes(program(SWEEP_PAST_7FF))
    for _ in range(10):
        nes.runFrame()
        if t.apu(nes).pulsePeriod[0] > 0x7FF:
            break
    assert t.apu(nes).pulsePeriod[0] > 0x7FF
    data = nes.snapshot()
    again = make_nes(program(SWEEP_PAST_7FF), "again.nes")
    again.restore(data)
    assert again.snapshot()[16:] == data[16:]
    nes.runFrame()
    again.runFrame()
    assert again.snapshot()[16:] == nes.snapshot()[16:]


def test_ppudata_carrying_v_past_7fff_leaves_a_snapshot_that_restores(make_nes):
    nes = make_nes(program(V_PAST_7FFF))
    nes.runFrame()
    assert t.ppu(nes).v > 0x7FFF
    data = nes.snapshot()
    nes.restore(data)
    assert nes.snapshot()[16:] == data[16:]
    nes.runFrame()


@pytest.mark.parametrize("index, refused", [(0, False), (4, False), (252, False), (1, True), (255, True), (130, True)])
def test_sprite_evaluation_index_off_its_grid_is_refused(make_nes, index, refused):
    nes = make_nes(program("loop: JMP loop"))
    nes.runFrame()
    data = patched(nes, "ppu.evalIndex", index)
    if refused:
        with pytest.raises(ValueError, match=f"ppu.evalIndex {index} \\(a multiple of 4"):
            nes.restore(data)
    else:
        nes.restore(data)
        nes.runFrame()


def test_a_sample_count_far_ahead_of_the_cycles_is_never_due(make_nes):
    # The largest count restore takes: its due cycle lies past any the
    # console reaches, so no sample comes, and nothing overflows.
    nes = make_nes(program("loop: JMP loop"))
    nes.runFrame()
    at, width = field_at(nes, "apu.samplesProduced")
    (field,) = [f for f in t.recordFields(nes) if f["name"] == "apu.samplesProduced"]
    nes.restore(patched(nes, "apu.samplesProduced", field["hi"]))
    nes.runFrame()
    assert t.apu(nes).samplesProduced == field["hi"]
    assert t.fullSnapshot(nes)[at:at + width] == field["hi"].to_bytes(width, "little")


# --- The MMC3's IRQ counter and flags --------------------------------------------

MMC3_FIELDS = {"mmc3.prgRamWriteProtect": (2, 1), "mmc3.prgRamEnable": (3, 1), "mmc3.irqEnabled": (4, 1),
               "mmc3.irqCounter": (7, 4), "mmc3.irqLatch": (11, 1)}  # offset in the board's record, width


@pytest.fixture
def mmc3(make_nes):
    from nesbuild import last_bank_program
    nes = make_nes(last_bank_program("reset:\nirq:\nloop: JMP loop", prg_size=64 * 1024, mapper=4,
                                     chr=bytes(8192)))
    t.cpu(nes).busWrite(0x2001, 0x18)
    nes.runFrame()
    return nes


def board_patched(nes, name, value):
    data = bytearray(nes.snapshot())
    offset, width = MMC3_FIELDS[name]
    at = len(data) - 14 + offset  # the board's record closes the snapshot
    data[at:at + width] = value.to_bytes(width, "little", signed=value < 0)
    return bytes(data)


def test_the_counter_reaches_minus_1_and_255_and_both_restore(mmc3):
    cpu, board = t.cpu(mmc3), t.rom(mmc3).mapper
    cpu.busWrite(0xC000, 255)
    cpu.busWrite(0xC001, 0)
    reached = {board.irqCounter}
    while board.irqCounter == -1:  # the next line's clock reloads from the latch
        t.step(mmc3)
    reached.add(board.irqCounter)
    assert reached == {-1, 255}
    for value in (-1, 255):
        data = board_patched(mmc3, "mmc3.irqCounter", value)
        mmc3.restore(data)
        assert board.irqCounter == value and mmc3.snapshot() == data


@pytest.mark.parametrize("name, accepted, refused", [
    ("mmc3.irqCounter", list(range(-1, 256)), [-2, 256, 2**31 - 1, -2**31]),
    ("mmc3.irqLatch", list(range(256)), []),
    ("mmc3.irqEnabled", [0, 1], [2, 255]),
    ("mmc3.prgRamEnable", [0, 1], [2, 128]),
    ("mmc3.prgRamWriteProtect", [0, 1], [2, 64]),
])
def test_mmc3_restore_takes_what_the_registers_reach_and_refuses_the_rest(mmc3, name, accepted, refused):
    board = t.rom(mmc3).mapper
    for value in accepted:
        data = board_patched(mmc3, name, value)
        mmc3.restore(data)
        assert getattr(board, name.split(".")[1]) == value
        assert mmc3.snapshot() == data
    for value in refused:
        before = mmc3.snapshot()
        with pytest.raises(ValueError, match=name.replace(".", r"\.")):
            mmc3.restore(board_patched(mmc3, name, value))
        assert mmc3.snapshot() == before
