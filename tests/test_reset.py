"""The reset button: the CPU's reset sequence, the APU silenced, PPUCTRL and
PPUMASK cleared; memory, cartridge RAM and mapper banks kept."""
import io
import time

import pytest

import _quarnel_testing as t
import quarnel
from busy_cartridge import BOARDS, cartridge, labels
from nesbuild import blob, ines, program


class Image(io.BytesIO):
    name = "busy.nes"


@pytest.fixture(params=sorted(BOARDS), ids=[f"mapper{m}" for m in sorted(BOARDS)])
def mapper(request, workdir):
    return request.param


def busy(mapper):
    nes = quarnel.NES(Image(cartridge(mapper)))
    for _ in range(12):
        nes.runFrame()
    return nes


def test_reset_restarts_the_program_and_keeps_memory(mapper):
    nes = busy(mapper)
    t.step(nes)  # mid-frame, between two instructions
    cpu, apu = t.cpu(nes), t.apu(nes)
    mem = nes.cpuMem()
    assert mem[0x0400] == 1 and mem[0x2001] == 0x1E and any(apu.lengthCounter)
    memory_before = bytes(mem)
    vram_before = bytes(nes.ppuMem())
    frames = nes.frameCount()

    nes.reset()

    assert cpu.PC == labels(mapper)["reset"]
    assert nes.cycleCount() == 0 and t.ppu(nes).totalCycles == 0 and apu.apuCycles == 0
    assert cpu.getFlag("I")
    assert (mem[0x2000], mem[0x2001], mem[0x4015]) == (0, 0, 0)
    assert apu.channelEnabled == [False] * 5 and apu.lengthCounter == [0, 0, 0, 0]
    assert apu.dmcBytesRemaining == 0
    # Everything else in the memory image stays: RAM, cartridge RAM, the
    # banks the mapper had switched in, the other register cells.
    changed = [a for a in range(0x10000) if mem[a] != memory_before[a]]
    assert changed == [0x2000, 0x2001, 0x4015]
    assert bytes(nes.ppuMem()) == vram_before
    assert nes.frameCount() == frames

    # The program starts over and finds its RAM as it was.
    for _ in range(10):
        nes.runFrame()
    assert mem[0x0400] == 2
    assert mem[0x2001] == 0x1E and mem[0x20] > 0


def test_reset_prints_the_reset_lines(workdir, capfd):
    nes = quarnel.NES(Image(cartridge(0)))
    nes.runFrame()
    capfd.readouterr()
    nes.reset()
    lines = capfd.readouterr().out.splitlines()
    start = labels(0)["reset"]
    assert lines[0] == "Before: fffc"
    assert lines[1].startswith("reset loc: ")
    assert lines[2:] == ["After: fffc", f"{start & 0xFF:02x} {start >> 8:02x}", f"{start:04x}"]


def test_reset_keeps_mapper_registers_and_banks(workdir):
    prg = blob(128 * 1024, 4)
    nes = quarnel.NES(Image(ines(prg, mapper=2)))
    t.cpu(nes).busWrite(0x8000, 5)
    nes.reset()
    assert t.rom(nes).mapper.selectedBank == 80
    assert bytes(nes.cpuMem()[0x8000:0xC000]) == prg[80 * 1024:96 * 1024]


def test_reset_keeps_battery_ram_and_reads_no_file(workdir, capfd):
    nes = quarnel.NES(Image(program("loop: JMP loop", battery=True)))
    nes.cpuMem()[0x6000:0x6004] = [1, 2, 3, 4]
    (workdir / "ram").write_bytes(bytes(8192))
    capfd.readouterr()
    nes.reset()
    assert list(nes.cpuMem()[0x6000:0x6004]) == [1, 2, 3, 4]
    assert "RAM file" not in capfd.readouterr().out


def test_reset_clears_the_nametable_bits_of_t(workdir):
    nes = quarnel.NES(Image(program("loop: JMP loop")))
    ppu = t.ppu(nes)
    ppu.t = 0x0C00 | 0x1234 & 0x73FF
    nes.reset()
    assert ppu.t == 0x1234 & 0x73FF


def test_raised_irq_waits_for_the_program(workdir):
    """The reset sequence masks IRQs: a request raised before the button was
    pressed is not taken before the program clears I."""
    source = """
    reset: NOP
           NOP
           CLI
           NOP
    loop:  JMP loop
    irq:   INC $10
           RTI
    """
    nes = quarnel.NES(Image(program(source, irq="irq")))
    cpu = t.cpu(nes)
    cpu.setFlag("I", False)
    cpu.irqPending = 1
    nes.reset()
    cpu.step()
    cpu.step()
    assert nes.cpuMem()[0x10] == 0 and cpu.irqPending == 1
    cpu.step()  # CLI lets it in at the end of its own step
    cpu.step()
    assert nes.cpuMem()[0x10] == 1


def test_reset_while_running(workdir):
    clock = 100000  # slow enough that running unpaced is many times faster
    nes = quarnel.NES(Image(cartridge(4)), CLOCK_SPEED=clock)
    nes.start()
    try:
        time.sleep(1.0)
        assert nes.cycleCount() > 0
        pressed = time.monotonic()
        nes.reset()
        time.sleep(0.3)
        cycles, elapsed = nes.cycleCount(), time.monotonic() - pressed
    finally:
        nes.stop()
    # The run goes on at its clock from the reset: no rush to make up the
    # cycles the reset took away.
    assert 0 < cycles <= clock * (elapsed * 1.25 + 0.05)
    assert nes.cpuMem()[0x0400] == 2
