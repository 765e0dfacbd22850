"""PPU registers, VRAM folding, the PPUSTATUS race and frame timing."""
import pytest

import _quarnel_testing as t


@pytest.fixture
def m(machine):
    return machine()


def write(m, *pairs):
    for address, value in pairs:
        m.cpu.busWrite(address, value)


def test_scroll_writes(m):
    write(m, (0x2005, 0x7D))
    assert (m.ppu.t & 0x1F, m.ppu.x, m.ppu.w) == (15, 5, 1)
    write(m, (0x2005, 0x5E))
    assert ((m.ppu.t >> 5) & 0x1F, (m.ppu.t >> 12) & 7, m.ppu.w) == (11, 6, 0)


def test_address_writes(m):
    write(m, (0x2006, 0x21))
    assert (m.ppu.t, m.ppu.v, m.ppu.w) == (0x2100, 0, 1)
    write(m, (0x2006, 0x08))
    assert (m.ppu.t, m.ppu.v, m.ppu.w) == (0x2108, 0x2108, 0)


def test_address_write_clears_bit_14_keeps_bit_15(m):
    m.ppu.t = 0xC000
    write(m, (0x2006, 0xFF))
    assert m.ppu.t == 0xBF00


def test_ctrl_sets_nametable_bits_of_t(m):
    m.ppu.t = 0x7FFF
    write(m, (0x2000, 0x01))
    assert m.ppu.t == 0x77FF


def test_data_write_at_3fff_lands_in_palette(m):
    write(m, (0x2006, 0xFF), (0x2006, 0xFF), (0x2007, 0x2A))
    assert m.nes.ppuMem()[0x3F1F] == 0x2A


def test_status_read_resets_toggle(m):
    write(m, (0x2006, 0x23))
    m.cpu.busRead(0x2002)
    write(m, (0x2006, 0x24), (0x2006, 0x56))
    assert m.ppu.v == 0x2456


def test_buffered_data_read(m):
    m.nes.ppuMem()[0x2000] = 0x77
    m.ppu.readBuffer = 0x11
    write(m, (0x2006, 0x20), (0x2006, 0x00))
    assert m.cpu.busRead(0x2007) == 0x11
    assert m.cpu.busRead(0x2007) == 0x77  # the byte at $2000, read into the buffer before


def test_palette_read_is_immediate(m):
    m.nes.ppuMem()[0x3F01] = 0x2C
    m.ppu.readBuffer = 0x11
    write(m, (0x2006, 0x3F), (0x2006, 0x01))
    assert m.cpu.busRead(0x2007) == 0x2C
    assert m.ppu.readBuffer == 0x11


def test_increment_by_32(m):
    write(m, (0x2000, 0x04), (0x2006, 0x20), (0x2006, 0x00), (0x2007, 1), (0x2007, 2))
    vram = m.nes.ppuMem()
    assert (vram[0x2000], vram[0x2020], m.ppu.v) == (1, 2, 0x2040)


def test_data_writes_reach_pattern_memory_with_chr_rom(make_nes):
    from conftest import Machine
    from nesbuild import ines
    m = Machine(make_nes(ines(bytes(16384), chr=b"\x55" * 8192)))
    write(m, (0x2006, 0x00), (0x2006, 0x10), (0x2007, 0xAA))
    assert m.nes.ppuMem()[0x0010] == 0xAA


@pytest.mark.parametrize("mirroring, written, read", [
    (0, 0x2401, 0x2001), (0, 0x2C02, 0x2802), (1, 0x2801, 0x2001), (1, 0x2C03, 0x2403),
    (3, 0x2C05, 0x2005), (3, 0x2405, 0x2005), (0, 0x3401, 0x2001), (2, 0x3C07, 0x2C07),
    (0, 0x3F10, 0x3F00), (0, 0x3F30, 0x3F10), (0, 0x3F14, 0x3F04), (0, 0x3F3C, 0x3F0C),
])
def test_vram_folding(m, mirroring, written, read):
    m.ppu.mirroring = mirroring
    assert m.ppu.mirrorVramAddress(written) == m.ppu.mirrorVramAddress(read)
    write(m, (0x2006, written >> 8), (0x2006, written & 0xFF), (0x2007, 0x5A))
    write(m, (0x2006, read >> 8), (0x2006, read & 0xFF))
    if read >= 0x3F00:
        assert m.cpu.busRead(0x2007) == 0x5A
    else:
        m.cpu.busRead(0x2007)
        assert m.cpu.busRead(0x2007) == 0x5A


@pytest.mark.parametrize("mirroring, seen", [
    (0, [2, 2, 4, 4]),   # horizontal: $2000 = $2400, $2800 = $2C00
    (1, [3, 4, 3, 4]),   # vertical: $2000 = $2800, $2400 = $2C00
    (2, [1, 2, 3, 4]),   # four screens, all separate
    (3, [4, 4, 4, 4]),   # one screen
])
@pytest.mark.parametrize("offset", [0x000, 0x155, 0x3FF])
def test_nametables_that_stay_separate(m, mirroring, seen, offset):
    # Values 1-4 written to the same cell of the four nametables, in order;
    # each cell then shows the last value written to its own memory.
    m.ppu.mirroring = mirroring
    for n in range(4):
        address = 0x2000 + 0x400 * n + offset
        write(m, (0x2006, address >> 8), (0x2006, address & 0xFF), (0x2007, n + 1))
    read = []
    for base in (0x2000, 0x2400, 0x2800, 0x2C00):
        address = base + offset
        write(m, (0x2006, address >> 8), (0x2006, address & 0xFF))
        m.cpu.busRead(0x2007)  # the read buffer's previous byte
        read.append(m.cpu.busRead(0x2007))
    assert read == seen
    # The $3000-$3EFF copy shows the same cells.
    address = 0x3000 + 0x800 + offset
    if address < 0x3F00:
        write(m, (0x2006, address >> 8), (0x2006, address & 0xFF))
        m.cpu.busRead(0x2007)
        assert m.cpu.busRead(0x2007) == seen[2]


def test_sprite_palette_entries_are_distinct_except_colour_0(m):
    assert m.ppu.mirrorVramAddress(0x3F11) != m.ppu.mirrorVramAddress(0x3F01)
    assert {m.ppu.mirrorVramAddress(a) for a in (0x3F10, 0x3F30, 0x3F00)} == {0x3F00}


# --- Frame timing --------------------------------------------------------------

def test_frame_lengths(machine):
    m = machine("loop: JMP loop")
    m.nes.runFrame()
    dots = m.ppu.totalCycles - (m.ppu.scanline * 341 + m.ppu.cycle)
    assert (m.nes.frameCount(), dots) == (1, 89317)
    m.nes.runFrame()
    dots_2 = m.ppu.totalCycles - (m.ppu.scanline * 341 + m.ppu.cycle)
    assert (m.nes.frameCount(), dots_2 - dots) == (2, 89342)


def test_step_keeps_ppu_and_apu_in_time(machine):
    m = machine("loop: LDA $2002\nSTA $10\nINC $11\nJMP loop")
    for _ in range(3000):
        t.step(m.nes)
        assert m.ppu.totalCycles == 3 * m.cpu.cycles
        assert m.apu.apuCycles == (m.cpu.cycles + 1) // 2


def test_cycle_count_grows_by_a_third_of_the_frame(machine):
    m = machine("loop: JMP loop")
    m.nes.runFrame()
    before = m.nes.cycleCount()
    m.nes.runFrame()
    assert abs((m.nes.cycleCount() - before) - 89342 / 3) <= 3


def test_frame_callback_runs_once_per_frame_after_the_last_dot(machine):
    m = machine("loop: JMP loop")
    seen = []
    m.nes.perFrame(lambda: seen.append((m.nes.frameCount(), m.ppu.scanline, m.ppu.cycle)))
    m.nes.runFrame()
    m.nes.runFrame()
    assert seen == [(1, 0, 0), (2, 0, 0)]


def test_frame_callback_exception_reaches_run_frame(machine):
    m = machine("loop: JMP loop")
    calls = []

    def callback():
        calls.append(m.nes.frameCount())
        if len(calls) == 1:
            raise KeyError("boom")

    m.nes.perFrame(callback)
    with pytest.raises(KeyError, match="boom"):
        m.nes.runFrame()
    assert m.nes.frameCount() == 1
    assert m.ppu.totalCycles < 3 * m.cpu.cycles  # the step was cut short
    m.nes.runFrame()
    assert (calls, m.nes.frameCount()) == ([1, 2], 2)
    assert m.ppu.totalCycles >= 3 * m.cpu.cycles - 3


def test_no_callback_and_none(machine):
    m = machine("loop: JMP loop")
    m.nes.runFrame()
    m.nes.perFrame(lambda: None)
    m.nes.perFrame(None)
    m.nes.runFrame()
    assert m.nes.frameCount() == 2


def test_per_frame_refuses_non_callable(machine):
    m = machine("loop: JMP loop")
    calls = []
    m.nes.perFrame(lambda: calls.append(1))
    with pytest.raises(TypeError):
        m.nes.perFrame(42)
    m.nes.runFrame()
    assert calls == [1]


# --- Vertical blank, NMI and the PPUSTATUS race -------------------------------

def test_vblank_raises_nmi_two_instructions_later(machine):
    m = machine("""
        LDA #$80
        STA $2000
    loop:
        INC $10
        JMP loop
    nmi:
        LDA $2002
        INC $20
        RTI
    """, nmi="nmi")
    t.runUntil(m.nes, 241, 1)
    while m.ppu.nmiPending == 0:
        t.step(m.nes)
    # The flag rose while the PPU caught up after this step: the next step
    # samples it and the one after enters the handler.
    assert m.cpu.PC != m.labels["nmi"]
    t.step(m.nes)
    assert m.cpu.PC != m.labels["nmi"]
    t.step(m.nes)
    assert m.cpu.PC == m.labels["nmi"]


def test_vblank_flag_set_and_cleared(machine):
    m = machine("loop: JMP loop")
    t.runUntil(m.nes, 241, 5)
    assert m.mem[0x2002] & 0x80 and m.ppu.vblank
    assert m.cpu.busRead(0x2002) & 0x80
    assert not m.cpu.busRead(0x2002) & 0x80  # read once
    assert m.ppu.vblank == 1
    t.runUntil(m.nes, 261, 5)
    assert m.ppu.vblank == 0 and m.mem[0x2002] & 0xE0 == 0


def place(m, scanline, cycle):
    """Puts the PPU at (scanline, cycle) at the start of vertical blank's frame."""
    t.runUntil(m.nes, 240, 0)
    while (m.ppu.scanline, m.ppu.cycle) != (scanline, cycle):
        m.ppu.step()


@pytest.mark.parametrize("cycle, bit7, suppressed", [
    (1, 0x00, 1),   # vertical blank starts at the PPU's next dot: the read wins
    (2, 0x80, 1),   # it started at the last dot: seen, and its NMI cancelled
    (3, 0x80, 0),
])
def test_status_read_race(machine, cycle, bit7, suppressed):
    m = machine("loop: JMP loop")
    place(m, 241, cycle)
    assert m.cpu.busRead(0x2002) & 0x80 == bit7
    assert m.ppu.nmiPending == 0
    assert (m.ppu.suppressVblank, m.ppu.suppressNmi) == (suppressed, suppressed)
    for _ in range(10):
        m.ppu.step()
    assert (m.mem[0x2002] & 0x80, m.ppu.nmiPending, m.ppu.vblank) == (0, 0, 1)


def test_status_read_at_241_1_suppresses_the_frame(machine):
    m = machine("loop: JMP loop")
    place(m, 241, 1)
    m.cpu.busRead(0x2002)
    for _ in range(20):
        m.ppu.step()
    assert (m.mem[0x2002] & 0x80, m.ppu.nmiPending, m.ppu.vblank) == (0, 0, 1)
    t.runUntil(m.nes, 261, 10)
    assert (m.ppu.suppressVblank, m.ppu.suppressNmi) == (0, 0)


def test_status_read_late_in_frame_reads_clear(machine):
    m = machine("loop: JMP loop")
    place(m, 261, 2)
    m.mem[0x2002] = 0x80
    assert m.cpu.busRead(0x2002) & 0x80 == 0


def test_nmi_enabled_after_reading_the_flag_comes_next_frame(machine):
    m = machine("""
        LDX #0
    wait:
        BIT $2002
        BPL wait
        LDA #$80
        STA $2000
    loop:
        JMP loop
    nmi:
        INX
        RTI
    """, nmi="nmi")
    m.nes.runFrame()
    assert m.cpu.X == 0  # the read that saw vertical blank also dropped its NMI
    m.nes.runFrame()
    assert m.cpu.X == 1


def test_register_dump_after_every_dot(machine, capfd):
    m = machine("LDA #$1E\nSTA $2001\nloop: JMP loop")
    t.step(m.nes)  # LDA: two cycles, six dots
    capfd.readouterr()
    m.ppu.debug = 1
    t.step(m.nes)  # STA $2001: four cycles, twelve dots
    t.flushStdout()
    lines = capfd.readouterr().out.splitlines()
    assert len(lines) == 24
    assert lines[0].startswith("PPU REGISTERS: VBLANK: 0, PPUCTRL: 00, PPUMASK: 1e, PPUSTATUS: 00, "
                               "OAMADDR: N/A (so far), PPUADDR: ")
    assert lines[1] == f"scanline: 0, cycle: {25 + 6 + 1}"
