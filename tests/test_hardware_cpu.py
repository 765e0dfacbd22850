"""The hardware model's CPU and bus, seen from programs: the bus cycles of
instructions through registers with side effects ($2007's address
increment, MMC1's shift register, the joypad's shift), sprite DMA's length
by the parity of its start, the halt opcodes, the open bus, where the
interrupt lines are polled, power-on and reset."""
import pytest

import _quarnel_testing as t
import quarnel
from nesbuild import assemble, program


@pytest.fixture
def hardware(make_nes):
    """hardware(source, **cartridge): the program at $8000 on a hardware
    console, returned with its CPU record."""
    def make(source, **cartridge):
        nes = make_nes(program(source, **cartridge), accuracy="hardware")
        return nes, t.cpu(nes)
    return make


def run_to(nes, cpu, address, limit=100_000):
    for _ in range(limit):
        if cpu.PC == address:
            return
        t.step(nes)
    raise AssertionError(f"PC never reached ${address:04X}")


# Each PPUDATA access moves the PPU address on by one: the reads and writes
# an instruction makes at $2007 (and its mirror $2107) are counted by it.
@pytest.mark.parametrize("code, accesses", [
    (["LDX #7", "LDA $2000,X"], 1),  # indexed, same page: no dummy read
    (["LDX #8", "LDA $20FF,X"], 2),  # page crossed: $2007 read before $2107
    (["LDX #0", "STA $2007,X"], 2),  # a store's dummy read at $2007 itself, then the write
    (["LDX #8", "STA $20FF,X"], 2),  # the store's dummy read at $2007, the write to $2107
    (["INC $2007"], 3),  # read, the old value written back, the new one
    (["LDY #8", "LDA #$FF", "STA $10", "LDA #$20", "STA $11", "LDA ($10),Y"], 2),
    (["LDA $2007", "LDA $2007"], 2),
])
def test_ppudata_sees_every_bus_cycle(hardware, code, accesses):
    # Two vertical blanks first: the PPU takes no address writes until the
    # first frame's ends.
    wait = ["w1: BIT $2002", "BPL w1", "w2: BIT $2002", "BPL w2"]
    source = "\n".join([*wait, "LDA #$21", "STA $2006", "LDA #$00", "STA $2006", *code, "end: JMP end"])
    nes, cpu = hardware(source)
    run_to(nes, cpu, assemble(source)[1]["end"])
    assert t.ppu(nes).v == 0x2100 + accesses


# Two $2007 reads in consecutive cycles (an indexed read's dummy read at
# $2007, then $2107): the buffer's fetch for the first has not landed when
# the second comes, which returns the buffer as the first found it; the
# second's fetch, from the address both moved on, is the one kept. Each
# read moves the address on. (The VRAM holds $11, $22, ... from $0000.)
@pytest.mark.parametrize("x, first, after, v", [
    (0x00, 0x22, 0x33, 0x0004),  # one read: returns $22, fetches $33
    (0x10, 0x22, 0x44, 0x0005),  # two: both return $22; $33's fetch is lost
])
def test_ppudata_read_in_the_cycle_after_another(hardware, x, first, after, v):
    source = f"""
    w1: BIT $2002
        BPL w1
    w2: BIT $2002
        BPL w2
        LDA #$00
        STA $2006
        STA $2006
        LDA #$11
        LDX #7
    fill: STA $2007
        CLC
        ADC #$11
        DEX
        BNE fill
        LDA #$00
        STA $2006
        LDA #$01
        STA $2006
        LDA $2007      ; the buffer: $22
        LDX #${x:02X}
        LDA $20F7,X
        STA $10
        LDA $2007
        STA $11
    end: JMP end
    """
    nes, cpu = hardware(source, chr=b"")
    run_to(nes, cpu, assemble(source)[1]["end"])
    assert (nes.cpuMem()[0x10], nes.cpuMem()[0x11], t.ppu(nes).v) == (first, after, v)


def test_standard_model_makes_no_dummy_read(make_nes):
    nes = make_nes(program("LDA #$21\nSTA $2006\nLDA #$00\nSTA $2006\nLDX #8\nLDA $20FF,X\nend: JMP end"))
    for _ in range(12):
        t.step(nes)
    assert t.ppu(nes).v == 0x2101


# MMC1 takes one bit per write and ignores a write on the cycle after
# another: of INC's two writes (the old value, then the new) it sees the
# first only.
@pytest.mark.parametrize("accuracy, byte, shift", [
    ("hardware", 0x7E, 0x08),  # $7E seen: bit 0 clear shifted in
    ("hardware", 0xFE, 0x10),  # $FE seen: bit 7 resets the register
    ("hardware", 0x7F, 0x18),  # $7F seen, the $80 that follows ignored
    ("standard", 0x7E, 0x18),  # one write, of $7F
])
def test_mmc1_sees_the_first_write_of_a_read_modify_write(make_nes, accuracy, byte, shift):
    source = f"INC cell\nend: JMP end\ncell: .byte ${byte:02X}"
    nes = make_nes(program(source, mapper=1), accuracy=accuracy)
    for _ in range(2):
        t.step(nes)
    assert t.rom(nes).mapper.shiftRegister == shift


def test_mmc1_takes_writes_a_cycle_apart_in_a_row(hardware):
    """Five STA writes, four cycles or more apart, load the control
    register; none is ignored."""
    writes = ["STA $8000", "LSR A"] * 4 + ["STA $8000"]
    source = "\n".join(["LDA #$0F", *writes, "end: JMP end"])
    nes, cpu = hardware(source, mapper=1)
    run_to(nes, cpu, assemble(source)[1]["end"])
    assert (t.rom(nes).mapper.shiftRegister, t.rom(nes).mapper.lastValue) == (0x10, 0x0F)


@pytest.mark.parametrize("preamble", [[], ["LDA $00"]])
def test_sprite_dma_takes_513_or_514_cycles_by_the_parity_of_its_write(hardware, preamble):
    source = "\n".join(["LDX #0", "fill: TXA", "EOR #$5A", "STA $0200,X", "INX", "BNE fill", *preamble,
                        "LDA #2", "STA $4014", "NOP", "end: JMP end"])
    nes, cpu = hardware(source)
    memory = nes.cpuMem()
    while memory[cpu.PC] != 0x8D:  # up to the STA $4014
        t.step(nes)
    write_cycle = cpu.cycles + 3
    t.step(nes)
    before = cpu.cycles
    t.step(nes)  # the NOP, halted by the DMA on its opcode fetch
    dma = cpu.cycles - before - 2
    # With the get cycles even: an odd write cycle puts the halt on a get
    # cycle and needs the alignment cycle, an even one not.
    assert dma == (514 if write_cycle % 2 else 513)
    # Through $2004, whose attribute bytes keep bits 7-5 and 1-0.
    assert bytes(nes.OAM()) == bytes((i ^ 0x5A) & (0xE3 if i % 4 == 2 else 0xFF) for i in range(256))


def test_the_two_sprite_dma_lengths_both_occur(hardware):
    lengths = set()
    for preamble in ("", "LDA $00\n"):
        nes, cpu = hardware(preamble + "LDA #2\nSTA $4014\nNOP\nend: JMP end")
        while nes.cpuMem()[cpu.PC] != 0xEA:
            t.step(nes)
        before = cpu.cycles
        t.step(nes)
        lengths.add(cpu.cycles - before - 2)
    assert lengths == {513, 514}


def test_a_halt_opcode_stops_the_cpu_until_reset(hardware):
    nes, cpu = hardware("INC $11\nLDA #1\nSTA $10\n.byte $02\nINC $10\nend: JMP end")
    memory = nes.cpuMem()
    for _ in range(3):
        nes.runFrame()
    assert (memory[0x10], memory[0x11], cpu.jammed) == (1, 1, 1)
    frames, cycles = nes.frameCount(), cpu.cycles
    nes.runFrame()  # the frame loop goes on: the PPU and APU keep running
    assert nes.frameCount() == frames + 1 and cpu.cycles - cycles > 29_000
    nes.reset()
    assert cpu.jammed == 0 and cpu.PC == 0x8000
    nes.runFrame()
    assert (memory[0x10], memory[0x11]) == (1, 2)


# What a read of an undriven address returns: the last byte on the bus,
# here the operand's high byte (or the dummy read's value before it).
@pytest.mark.parametrize("code, value", [
    (["LDA $4000"], 0x40),
    (["LDA $4014"], 0x40),
    (["LDA $4018"], 0x40),
    (["LDA $5123"], 0x51),
    (["LDX #$10", "LDA $4FF0,X"], 0x4F),
    (["LDA $4017"], 0x40),  # the empty port: bit 0 clear, bits 5-7 open
])
def test_open_bus(hardware, code, value):
    nes, cpu = hardware("\n".join(["LDA #$FF", *code, "end: JMP end"]))
    for _ in range(1 + len(code)):
        t.step(nes)
    assert cpu.A == value


def test_the_joypad_shifts_once_per_read_and_reloads_while_strobed(hardware):
    source = "\n".join(["LDA #1", "STA $4016", "LDA $4016", "STA $10", "LDA $4016", "STA $11", "LDA #0",
                        "STA $4016", "LDX #0", "read: LDA $4016", "STA $20,X", "INX", "CPX #9", "BNE read",
                        "end: JMP end"])
    nes, cpu = hardware(source)
    pad = quarnel.Controller()
    pad.updateInputs([1, 0, 1, 0, 0, 1, 0, 1])
    nes.setController(pad, 0)
    nes.runFrame()
    memory = nes.cpuMem()
    assert (memory[0x10] & 1, memory[0x11] & 1) == (1, 1)  # strobe high: A, again and again
    assert [memory[0x20 + i] & 1 for i in range(9)] == [1, 0, 1, 0, 0, 1, 0, 1, 1]


# The interrupt lines are polled before an instruction's last cycle: CLI and
# PLP clear I after it (the IRQ waits one instruction), SEI sets it after it
# (the IRQ still comes), RTI's I counts at once.
@pytest.mark.parametrize("setup, code, taken_after", [
    (["SEI"], ["CLI", "NOP", "NOP"], 2),
    (["SEI", "LDA #0", "PHA"], ["PLP", "NOP", "NOP"], 2),
    (["CLI"], ["SEI", "NOP", "NOP"], 1),
    (["SEI", "LDA #>back", "PHA", "LDA #<back", "PHA", "LDA #0", "PHA"], ["RTI", "back: NOP", "NOP"], 1),
])
def test_irq_latency_of_the_flag_changes(hardware, setup, code, taken_after):
    source = "\n".join([*setup, "go:", *code, "end: JMP end", "irq: JMP irq"])
    nes, cpu = hardware(source, irq="irq")
    labels = assemble(source)[1]
    run_to(nes, cpu, labels["go"])
    cpu.irqPending = 1
    steps = 0
    while cpu.PC != labels["irq"] and steps < 3:
        t.step(nes)
        steps += 1
    assert (steps, cpu.PC) == (taken_after, labels["irq"])


def test_power_on_and_reset_registers(hardware):
    nes, cpu = hardware("LDA #$12\nLDX #$34\nLDY #$56\nLDA #$FF\nPHA\nPLP\nend: JMP end")
    assert (cpu.A, cpu.X, cpu.Y, cpu.SP, cpu.P, cpu.cycles) == (0, 0, 0, 0xFD, 0x34, 7)
    for _ in range(6):
        t.step(nes)
    state = (cpu.A, cpu.X, cpu.Y, cpu.SP, cpu.P)
    cycles = cpu.cycles
    nes.reset()
    assert (cpu.A, cpu.X, cpu.Y) == state[:3]
    assert cpu.SP == state[3] - 3 and cpu.P == state[4] | 0x04
    assert cpu.cycles == cycles + 7 and cpu.PC == 0x8000


def test_hardware_snapshots_keep_the_bus_and_halt_state(hardware):
    nes, cpu = hardware(".byte $02, $77")  # the halt reads the byte after it
    nes.runFrame()
    data = nes.snapshot()
    assert (cpu.openBus, cpu.jammed) == (0x77, 1)
    cpu.openBus, cpu.jammed = 0, 0
    nes.restore(data)
    assert (cpu.openBus, cpu.jammed) == (0x77, 1)
    assert nes.snapshot() == data


def test_a_dmc_fetch_stalls_three_or_four_cycles_by_parity(hardware):
    """The halt and dummy cycles, the alignment cycle when the fetch would
    land on a put cycle, the fetch: made through the test module's hook
    while the DMC asks for no fetch of its own."""
    stalls = {}
    for preamble in ("LDA $00\n", "NOP\n"):  # three cycles, two
        nes, cpu = hardware(preamble + "end: JMP end")
        t.step(nes)
        start = cpu.cycles
        t.hardwareDmcDma(nes, 0x8000)
        stalls[start % 2] = cpu.cycles - start
    # With the get cycles even: a halt on an odd cycle puts the fetch on a
    # put cycle without the alignment.
    assert stalls == {0: 3, 1: 4}


@pytest.mark.parametrize("preamble", ["LDA $00", "NOP"])  # the $4015 write on either parity
def test_the_dmc_first_fetch_after_4015_takes_three_cycles(hardware, preamble):
    """A $4015 write that starts a sample with the buffer empty: the CPU is
    halted on a get cycle, so the halt, the dummy cycle and the fetch follow
    with no alignment cycle. Against the same program writing $4011."""
    def cycles(register):
        source = f"{preamble}\nLDA #$10\nSTA ${register:04X}\nNOP\nNOP\nNOP\nNOP\nend: JMP end"
        nes, cpu = hardware(source)
        for _ in range(7):
            t.step(nes)
        assert cpu.PC == assemble(source)[1]["end"]
        return cpu.cycles, t.apu(nes).dmcBytesRemaining
    plain, _ = cycles(0x4011)
    with_fetch, remaining = cycles(0x4015)
    assert remaining == 0  # the sample's one byte was fetched
    assert with_fetch - plain == 3


# The DMC's reload request poked in at a chosen cycle while a sprite DMA
# runs (cycles 13-525 here: gets on the even cycles, the last at 524): it
# costs a get and a realignment (2), 1 when the request comes on the
# next-to-last put (its dummy cycle falls on the last get, its fetch just
# after the copy), 3 on the last put (dummy, alignment, fetch after it),
# and past the copy the ordinary 4 of a halt on a put cycle.
@pytest.mark.parametrize("request_at, extra", [(17, 2), (251, 2), (523, 1), (525, 3), (527, 4)])
def test_a_dmc_fetch_during_sprite_dma(hardware, request_at, extra):
    def cycles(poke):
        nes, cpu = hardware("LDA #$02\nSTA $4014\nNOP\nend: JMP end")
        apu = t.apu(nes)
        t.step(nes)
        assert cpu.cycles == 9 and apu.hwCycle == 9
        if poke:
            # One more DMC clock empties the buffer (its output cycle's last bit).
            apu.dmcBytesRemaining, apu.dmcBufferEmpty, apu.dmcBitsRemaining = 2, False, 1
            apu.dmcTimer = (request_at - 11) // 2
            assert apu.nextDmcDmaCycle() == request_at
        t.step(nes)
        t.step(nes)
        return cpu.cycles, apu.dmcBytesRemaining
    plain, _ = cycles(False)
    total, remaining = cycles(True)
    assert plain == 9 + 4 + 513 + 2 and remaining == 1
    assert total - plain == extra


def test_a_dmc_fetch_that_halts_a_joypad_read_clocks_it_once(hardware):
    """The halted read of $4016 is repeated on back-to-back cycles, which
    the joypad sees as one read: one bit goes by."""
    nes, cpu = hardware("LDA #1\nSTA $4016\nLDA #0\nSTA $4016\nend: JMP end")
    pad = quarnel.Controller()
    pad.updateInputs([1, 1, 0, 0, 0, 0, 0, 1])
    nes.setController(pad, 0)
    for _ in range(4):
        t.step(nes)
    assert cpu.controllerShift[0] == 0b11000001
    t.hardwareDmcDma(nes, 0x4016)
    assert cpu.controllerShift[0] == 0b10000011


def test_snapshots_of_both_models_restore_in_one_process(make_nes):
    """The snapshot check finds the clocks in each model's own record (the
    hardware CPU's is longer): whichever model a process checks first, the
    other's snapshots restore too."""
    image = program("loop: INC $10\nJMP loop")
    for accuracy in ("hardware", "standard", "hardware"):
        nes = make_nes(image, accuracy=accuracy)
        nes.runFrame()
        data = nes.snapshot()
        nes.runFrame()
        nes.restore(data)
        assert nes.snapshot() == data


def test_each_run_frame_ends_at_its_own_frame_end(make_nes):
    # A program that waits in JMP * between NMIs: every runFrame returns just
    # after the PPU's frame end (a few dots in), never a frame late.
    from quarnel_host import DEMO_ROM
    nes = make_nes(DEMO_ROM.read_bytes(), accuracy="hardware")
    ppu = t.ppu(nes)
    for frame in range(1, 9):
        nes.runFrame()
        assert nes.frameCount() == frame
        assert (ppu.scanline, ppu.cycle < 40) == (0, True)


# The frame counter's IRQ: the poll at the end of an instruction's
# next-to-last cycle sees the line as a $4015 read in that cycle sees the
# flag, which is from the cycle after the one that sets it. Behind a CLI, a
# sled of NOPs (each polling after its opcode fetch) is left for the IRQ
# after the first NOP that starts after the flag's cycle; the pad puts the
# sled on either parity.
FRAME_IRQ_SLED = """
    LDA #$40
    STA $4017      ; inhibit: the flag cleared
    LDA #$00
    STA $4017      ; 4-step mode, IRQ on: the flag rises some 29830 cycles on
    {pad}
    LDY #23
outer: LDX #0
inner: DEX
    BNE inner
    DEY
    BNE outer      ; about 29580 cycles
    CLI
sled: {nops}
end: JMP end
irq: JMP irq
"""


@pytest.mark.parametrize("pad", ["NOP", "LDA $00"])
def test_frame_irq_is_taken_after_the_first_nop_polling_past_its_cycle(hardware, pad):
    source = FRAME_IRQ_SLED.format(pad=pad, nops="\n".join(["NOP"] * 200))
    labels = assemble(source)[1]
    # A probe console: its APU run on alone, cycle by cycle, from where its
    # CPU reaches the sled, to the cycle that raises the line.
    probe, probe_cpu = hardware(source, irq="irq")
    run_to(probe, probe_cpu, labels["sled"])
    apu = t.apu(probe)
    apu.runHardware(probe_cpu.cycles)
    assert not apu.irqLine(), "the flag rose before the sled"
    while not apu.irqLine():
        apu.runHardware(apu.hwCycle + 1)
    flag_cycle = apu.hwCycle - 1
    nes, cpu = hardware(source, irq="irq")
    run_to(nes, cpu, labels["irq"])
    # The NOP polled after its first cycle, then the 7-cycle sequence ran.
    nop_start = cpu.cycles - 2 - 7
    stack = bytes(nes.cpuMem()[0x100:0x200])
    back = stack[(cpu.SP + 2) & 0xFF] | stack[(cpu.SP + 3) & 0xFF] << 8
    assert labels["sled"] < back <= labels["end"], "the IRQ came after a sled NOP"
    assert flag_cycle + 1 <= nop_start <= flag_cycle + 2
