"""The debug trace: one line per instruction and the bus's write lines."""
import _quarnel_testing as t


def traced(m, steps=1):
    m.cpu.traceEnabled = 1
    m.step(steps)
    t.flushStdout()


def test_sei_line(machine, capfd):
    m = machine("SEI\nCLD")
    capfd.readouterr()
    traced(m)
    assert capfd.readouterr().out == (
        "Cycles: 2, 0x78: SEI, impl $0000->8001=d8, PC=$8000 - A=00 - X=00 - Y=00 - P=24 SP: ff []\n")


def test_stack_part(machine, capfd):
    m = machine("NOP")
    m.mem[0x1FD:0x200] = [0x56, 0x34, 0x12]
    m.cpu.SP = 0xFC
    capfd.readouterr()
    traced(m)
    assert capfd.readouterr().out.endswith(" SP: fc [12,34,56]\n")


def test_operand_bytes_and_address(machine, capfd):
    m = machine("LDA $0234,X\nSTA $10")
    m.mem[0x0236] = 0x9C
    m.cpu.X = 2
    capfd.readouterr()
    traced(m, 2)
    first, second, write = capfd.readouterr().out.splitlines()
    assert first.startswith("Cycles: 4, 0xbd: LDA, absx $0234->0236=9c, PC=$8000 - A=00 - X=02")
    assert second.startswith("Cycles: 7, 0x85: STA, zpg $0010->0010=00, PC=$8003 - A=9c")
    assert write == "0010=>9c"


def test_accumulator_operand_shows_a(machine, capfd):
    m = machine("ASL A")
    m.cpu.A = 0x41
    capfd.readouterr()
    traced(m)
    assert capfd.readouterr().out.startswith("Cycles: 2, 0x0a: ASL, acc $0000->0000=41, PC=$8000")


def test_branch_shows_destination_minus_two(machine, capfd):
    m = machine("BNE $8010")
    capfd.readouterr()
    traced(m)
    assert capfd.readouterr().out.startswith("Cycles: 0, 0xd0: BNE, rel $000e->800e=00, PC=$8000")


def test_opcode_without_mode_name(machine, capfd):
    m = machine()
    m.mem[0x200] = 0x12
    m.cpu.PC = 0x200
    capfd.readouterr()
    traced(m)
    # $12 shifts the byte after it, so the bus's write line follows.
    assert capfd.readouterr().out == "0x12: --- SP: ff []\n0201=>00\n"


def test_mirrored_code_shows_folded_operand_and_own_pc(machine, capfd):
    m = machine("LDA $C123", origin=0xC000, size=0x4000)
    m.cpu.PC = 0xC000
    capfd.readouterr()
    traced(m)
    assert "abs $c123->8123=" in capfd.readouterr().out
    # and the PC field stays unfolded
    m.cpu.PC = 0xC000
    traced(m)
    assert ", PC=$c000 - " in capfd.readouterr().out


def test_ppu_register_write_traces(machine, capfd):
    m = machine("LDA #$21\nSTA $2006\nLDA #$08\nSTA $2006\nLDA #$55\nSTA $2007")
    capfd.readouterr()
    traced(m, 6)
    out = capfd.readouterr().out.splitlines()
    assert "(Before) Write 21->0x2006: v=0000,t=0000,w=0,x=00" in out
    assert "(After) Write 21->0x2006: v=0000,t=2100,w=1,x=00" in out
    assert "(After) Write 08->0x2006: v=2108,t=2108,w=0,x=00" in out
    assert "ppu->2108: 55" in out
    assert "v changed to 8457" in out


def test_oam_dma_dump(machine, capfd):
    m = machine("LDA #$03\nSTA $4014")
    m.mem[0x300] = 0xAB
    capfd.readouterr()
    traced(m, 2)
    dump = [line for line in capfd.readouterr().out.splitlines() if line.startswith("New OAM")]
    assert dump == ["New OAM: [ab," + "00," * 255 + "]"]


def test_trace_is_off_by_default(machine, capfd):
    m = machine("LDA #1\nSTA $10")
    capfd.readouterr()
    m.step(2)
    t.flushStdout()
    assert capfd.readouterr().out == ""


def test_nestest_menu_renders(workdir):
    """nestest started from its reset vector draws its menu: text in the pale
    violet of palette byte $33 (E9 C3 FF), the colour 3 it loads, on the
    black of $0F."""
    import numpy as np

    import quarnel
    from roms import rom_path
    nes = quarnel.NES(str(rom_path("cpu/nestest/nestest.nes")))
    for _ in range(30):
        nes.runFrame()
    image = nes.getImg()
    colours = {tuple(int(v) for v in c) for c in image.reshape(-1, 3)}
    assert colours == {(0x00, 0x00, 0x00), (0xE9, 0xC3, 0xFF)}
    text_rows = np.flatnonzero((image != 0).any(axis=(1, 2)))
    # 14 menu lines from row 32, then the three help lines lower down.
    assert text_rows.min() == 32 and text_rows.max() < 190
    assert len(text_rows) > 100
