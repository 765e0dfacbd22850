"""The CPU core: addressing, operations, cycle costs, stack and interrupts."""
import pytest


def load(m, address, data):
    m.mem[address:address + len(data)] = list(data)


# --- Addressing modes ---------------------------------------------------------

@pytest.mark.parametrize("source, x, y, setup, expected_a", [
    ("LDA #$42", 0, 0, {}, 0x42),
    ("LDA $10", 0, 0, {0x0010: 0x11}, 0x11),
    ("LDA $F0,X", 0x20, 0, {0x0010: 0x22}, 0x22),        # zero page wraps: $F0 + $20 = $10
    ("LDA $0400", 0, 0, {0x0400: 0x33}, 0x33),
    ("LDA $FFF0,X", 0x20, 0, {0x0010: 0x44}, 0x44),      # absolute wraps at $FFFF
    ("LDA $0400,Y", 0, 0x30, {0x0430: 0x55}, 0x55),
    ("LDA ($FF,X)", 0, 0, {0x00FF: 0x00, 0x0000: 0x03, 0x0300: 0x66}, 0x66),  # pointer wraps in page 0
    ("LDA ($FF),Y", 0, 0x30, {0x00FF: 0x00, 0x0000: 0x03, 0x0330: 0x77}, 0x77),
    ("LDA ($40,X)", 0x20, 0, {0x0060: 0x00, 0x0061: 0x05, 0x0500: 0x88}, 0x88),
    ("LDA ($F0,X)", 0x20, 0, {0x0010: 0x00, 0x0011: 0x05, 0x0500: 0x98}, 0x98),  # $F0 + X wraps
    ("LDA ($40),Y", 0, 0x30, {0x0040: 0x00, 0x0041: 0x05, 0x0530: 0x99}, 0x99),
    ("LDA $0808", 0, 0, {0x0008: 0xAB}, 0xAB),           # work RAM mirror
])
def test_load_addressing(machine, source, x, y, setup, expected_a):
    m = machine(source)
    for address, value in setup.items():
        m.mem[address] = value
    m.cpu.X, m.cpu.Y = x, y
    m.step()
    assert m.cpu.A == expected_a


def test_ldx_zero_page_y_wraps(machine):
    m = machine("LDX $F0,Y")
    m.mem[0x10] = 0x5A
    m.cpu.Y = 0x20
    m.step()
    assert m.cpu.X == 0x5A


def test_jmp_indirect_takes_high_byte_from_same_page(machine):
    m = machine("JMP ($10FF)")
    # $1000-$1FFF mirror work RAM, so these land in $00FF, $0000 and $0100.
    for address, value in ((0x10FF, 0x34), (0x1000, 0x12), (0x1100, 0x56)):
        m.cpu.busWrite(address, value)
    m.step()
    assert m.cpu.PC == 0x1234


def test_jmp_indirect_in_mirrored_16k_bank(machine):
    # The pointer bytes of code running at $C000 on a 16 KiB cartridge come
    # from the mirror, not from the empty upper half of memory.
    m = machine("JMP ($0300)", origin=0xC000, size=0x4000)
    load(m, 0x0300, [0x21, 0x43])
    m.cpu.PC = 0xC000
    m.step()
    assert m.cpu.PC == 0x4321


@pytest.mark.parametrize("source, x, y, pointer, cost", [
    ("LDA $10F0,X", 0x20, 0, None, 5),
    ("LDA $10F0,X", 0x0F, 0, None, 4),
    ("LDA $10F0,Y", 0, 0x10, None, 5),
    ("LDA $10F0,Y", 0, 0x0F, None, 4),
    ("STA $10F0,Y", 0, 0x10, None, 5),
    ("STA $10F0,Y", 0, 0x0F, None, 5),
    ("LDA ($80),Y", 0, 0x20, 0x12F0, 6),
    ("LDA ($80),Y", 0, 0x05, 0x12F0, 5),
    ("INC $10F0,X", 0x20, 0, None, 7),
    ("INC $10F0,X", 0x01, 0, None, 7),
    ("LDY $10F0,X", 0x20, 0, None, 5),
    ("LDX $10F0,Y", 0, 0x20, None, 5),
])
def test_page_crossing_cost(machine, source, x, y, pointer, cost):
    m = machine(source)
    if pointer is not None:
        load(m, 0x80, pointer.to_bytes(2, "little"))
    m.cpu.X, m.cpu.Y = x, y
    assert m.cost() == cost


# --- Operations and flags -------------------------------------------------------

def flags(p):
    """The status register as letters N V B D I Z C, '-' for a clear bit."""
    return "".join(letter if p & bit else "-" for letter, bit in zip("NVBDIZC", (128, 64, 16, 8, 4, 2, 1)))


@pytest.mark.parametrize("source, a, p, result, flags_after", [
    ("ADC #$50", 0x50, 0x24, 0xA0, "NV--I--"),
    ("ADC #$50", 0x50, 0x2C, 0xA0, "NV-DI--"),      # decimal mode changes nothing
    ("ADC #$01", 0xFF, 0x24, 0x00, "----IZC"),
    ("ADC #$01", 0xFE, 0x25, 0x00, "----IZC"),      # carry in
    ("ADC #$0F", 0xF0, 0x24, 0xFF, "N---I--"),      # a sum of exactly 255 carries nothing
    ("ADC #$0F", 0xEF, 0x25, 0xFF, "N---I--"),      # 255 with the carry in
    ("ADC #$0F", 0xF0, 0x25, 0x00, "----IZC"),      # 256: the first sum that carries
    ("ADC #$80", 0x7F, 0x24, 0xFF, "N---I--"),
    ("ADC #$7F", 0x7F, 0x25, 0xFF, "NV--I--"),      # 127 + 127 + 1 overflows into bit 7
    ("ADC #$80", 0x80, 0x24, 0x00, "-V--IZC"),      # -128 + -128
    ("SBC #$B0", 0x50, 0x25, 0xA0, "NV--I--"),
    ("SBC #$01", 0x00, 0x25, 0xFF, "N---I--"),
    ("SBC #$01", 0x01, 0x24, 0xFF, "N---I--"),      # borrow in
    ("SBC #$10", 0x10, 0x25, 0x00, "----IZC"),      # a difference of exactly 0 borrows nothing
    ("SBC #$10", 0x11, 0x24, 0x00, "----IZC"),      # 0 with the borrow in
    ("SBC #$10", 0x0F, 0x25, 0xFF, "N---I--"),      # -1: the first difference that borrows
    ("SBC #$FF", 0xFF, 0x24, 0xFF, "N---I--"),
    ("SBC #$01", 0x80, 0x25, 0x7F, "-V--I-C"),      # -128 - 1 overflows
    ("SBC #$FF", 0x7F, 0x25, 0x80, "NV--I--"),      # 127 - (-1)
    ("CMP #$20", 0x10, 0x24, 0x10, "N---I--"),
    ("CMP #$10", 0x10, 0x24, 0x10, "----IZC"),
    ("AND #$0F", 0xF0, 0x24, 0x00, "----IZ-"),
    ("ORA #$80", 0x01, 0x24, 0x81, "N---I--"),
    ("EOR #$FF", 0xFF, 0x24, 0x00, "----IZ-"),
    ("ROR A", 0x01, 0x25, 0x80, "N---I-C"),
    ("ROL A", 0x80, 0x24, 0x00, "----IZC"),
    ("ASL A", 0xC0, 0x24, 0x80, "N---I-C"),
    ("LSR A", 0x81, 0xA4, 0x40, "----I-C"),       # N always cleared
])
def test_alu(machine, source, a, p, result, flags_after):
    m = machine(source)
    m.cpu.A, m.cpu.P = a, p
    m.step()
    assert (m.cpu.A, flags(m.cpu.P)) == (result, flags_after)


def test_bit_sets_z_v_n_from_memory(machine):
    m = machine("BIT $10")
    m.mem[0x10] = 0xC0
    m.cpu.A, m.cpu.P = 0, 0x24
    m.step()
    assert flags(m.cpu.P) == "NV--IZ-"
    assert m.cpu.A == 0


def test_read_modify_write_on_memory(machine):
    m = machine("INC $10\nDEC $11\nROR $12\nASL $13")
    load(m, 0x10, [0xFF, 0x00, 0x01, 0x81])
    m.cpu.P = 0x25
    m.step(4)
    assert list(m.mem[0x10:0x14]) == [0x00, 0xFF, 0x80, 0x02]
    assert m.cpu.P & 1  # ASL shifted out bit 7


def test_transfers_and_counters(machine):
    m = machine("LDA #$80\nTAX\nTAY\nINX\nDEY\nTSX\nTXA\nLDX #$40\nTXS")
    m.step(9)
    assert (m.cpu.A, m.cpu.X, m.cpu.Y, m.cpu.SP) == (0xFF, 0x40, 0x7F, 0x40)


def test_php_plp_keeps_bits_4_and_5(machine):
    m = machine("PHP\nPLP")
    m.cpu.P = 0x04
    m.step()
    assert m.mem[0x1FF] == 0x34
    assert m.cpu.P == 0x04
    m.step()
    assert m.cpu.P == 0x34


def test_stack_pointer_wraps(machine):
    m = machine("PHA\nPLA")
    m.cpu.SP, m.cpu.A = 0x00, 0x99
    m.step()
    assert (m.mem[0x100], m.cpu.SP) == (0x99, 0xFF)
    m.mem[0x100] = 0x42
    m.step()
    assert (m.cpu.A, m.cpu.SP) == (0x42, 0x00)


def test_jsr_rts(machine):
    m = machine("JSR sub\nNOP\n.org $9000\nsub: RTS")
    assert m.cost() == 6
    assert m.cpu.PC == 0x9000
    assert list(m.mem[0x1FE:0x200]) == [0x02, 0x80]
    assert m.cost() == 6
    assert m.cpu.PC == 0x8003


def test_brk_and_rti(machine):
    m = machine("BRK\nNOP\nNOP\n.org $9000\nhandler: RTI", irq="handler")
    m.cpu.P = 0x20
    assert m.cost() == 7
    assert m.cpu.PC == 0x9000
    assert list(m.mem[0x1FD:0x200]) == [0x30, 0x02, 0x80]
    assert m.cpu.P == 0x34
    m.step()
    assert m.cpu.PC == 0x8002


@pytest.mark.parametrize("at, offset, destination, cost", [
    (0x8010, 4, 0x8016, 3),
    (0x80FE, 0, 0x8100, 4),   # the destination's page differs from the opcode's
    (0x80FE, -2, 0x80FE, 3),
    (0x8100, -3, 0x80FF, 4),
])
def test_branch_taken(machine, at, offset, destination, cost):
    m = machine()
    load(m, at, [0xD0, offset & 0xFF])
    m.cpu.PC, m.cpu.P = at, 0x24
    assert m.cost() == cost
    assert m.cpu.PC == destination


def test_branch_not_taken_costs_two(machine):
    m = machine("BEQ $8010")
    m.cpu.P = 0x24
    assert m.cost() == 2
    assert m.cpu.PC == 0x8002


def test_one_byte_instruction_at_ffff_wraps_pc(machine):
    m = machine()
    m.mem[0xFFFF] = 0xEA
    m.cpu.PC = 0xFFFF
    m.step()
    assert m.cpu.PC == 0x0000


def test_jmp_to_low_address_wraps(machine):
    m = machine("JMP $0001")
    m.step()
    assert m.cpu.PC == 0x0001


@pytest.mark.parametrize("letter, bit", [("C", 0), ("Z", 1), ("I", 2), ("D", 3), ("B", 4), ("V", 6), ("N", 7)])
def test_flag_letters(machine, letter, bit):
    cpu = machine().cpu
    cpu.P = 0
    cpu.setFlag(letter, True)
    assert cpu.P == 1 << bit and cpu.getFlag(letter)
    cpu.setFlag(letter, False)
    assert cpu.P == 0


def test_unknown_flag_letter(machine):
    cpu = machine().cpu
    cpu.P = 0xFF
    assert not cpu.getFlag("Q")
    cpu.setFlag("Q", False)
    assert cpu.P == 0xFF


# --- Interrupts -----------------------------------------------------------------

def nmi_machine(machine):
    m = machine("loop: NOP\nJMP loop\n.org $9000\nnmi: RTI\n.org $9100\nirq: RTI", nmi="nmi", irq="irq")
    m.cpu.P = 0x20
    return m


def test_nmi_comes_two_instructions_after_the_flag(machine):
    m = nmi_machine(machine)
    m.mem[0x2000] = 0x80
    m.ppu.nmiPending = 1
    m.step()  # samples the flag
    assert m.cpu.PC == 0x8001
    cycles = m.cpu.cycles
    m.step()  # enters at its end
    assert m.cpu.PC == 0x9000
    assert m.cpu.cycles - cycles == 3  # entry costs nothing beyond the JMP
    assert list(m.mem[0x1FD:0x200]) == [0x20, 0x00, 0x80]
    assert m.cpu.getFlag("I") and m.cpu.SP == 0xFC


def test_nmi_is_edge_triggered(machine):
    m = nmi_machine(machine)
    m.mem[0x2000] = 0x80
    m.ppu.nmiPending = 1
    entries = 0
    for _ in range(50):
        m.step()
        entries += m.cpu.PC == 0x9000
    assert entries == 1
    # Dropping the condition for a step re-arms it.
    m.mem[0x2000] = 0x00
    m.step(2)
    m.mem[0x2000] = 0x80
    m.step()
    assert m.cpu.PC == 0x9000


def test_enabling_nmi_with_flag_already_sampled(machine):
    m = nmi_machine(machine)
    m.ppu.nmiPending = 1
    m.step(3)
    assert m.cpu.PC != 0x9000
    m.mem[0x2000] = 0x80
    m.step()
    assert m.cpu.PC == 0x9000


def test_irq_waits_for_cli_and_enters_at_its_end(machine):
    m = machine("SEI\nNOP\nCLI\nNOP\n.org $9100\nirq: RTI", irq="irq")
    m.step(2)
    m.cpu.irqPending = 1
    m.step()
    assert m.cpu.PC == 0x9100
    assert m.cpu.irqPending == 0
    assert m.mem[0x1FD] & 0x04 == 0  # pushed P has I clear


def test_irq_held_off_by_i(machine):
    m = machine("SEI\nloop: NOP\nJMP loop")
    m.cpu.irqPending = 1
    m.step(20)
    assert m.cpu.irqPending == 1 and m.cpu.PC in (0x8001, 0x8002)


def test_nmi_wins_over_irq(machine):
    m = nmi_machine(machine)
    m.mem[0x2000] = 0x80
    m.ppu.nmiPending = 1
    m.cpu.irqPending = 1
    m.step()  # IRQ enters here: the NMI flag is only sampled
    assert m.cpu.PC == 0x9100
    m.step()
    assert m.cpu.PC == 0x9000  # NMI enters at the end of the handler's first step
    assert m.cpu.irqPending == 0


def test_nmi_and_irq_together_nmi_first(machine):
    m = nmi_machine(machine)
    m.mem[0x2000] = 0x80
    m.ppu.nmiPending = 1
    m.step()
    m.cpu.irqPending = 1
    m.cpu.setFlag("I", True)
    m.step()
    assert m.cpu.PC == 0x9000
    assert m.cpu.irqPending == 1  # waits: the entry set I


# --- Undocumented rows and opcodes without an operation -----------------------

def run_in_ram(m, code, **registers):
    load(m, 0x0200, code)
    m.cpu.PC = 0x0200
    for name, value in registers.items():
        setattr(m.cpu, name, value)
    return m.cost()


@pytest.mark.parametrize("code, registers, ram, pc, cost", [
    ([0x02, 0x81], {}, [0x02, 0x02], 0x0202, 0),         # ASL imm
    ([0x22, 0x81], {"P": 0x25}, [0x22, 0x03], 0x0202, 0),  # ROL imm
    ([0x42, 0x81], {}, [0x42, 0x40], 0x0202, 0),         # LSR imm
    ([0x62, 0x02], {"P": 0x25}, [0x62, 0x81], 0x0202, 0),  # ROR imm
    ([0x82, 0x00], {"X": 0x5A}, [0x82, 0x5A], 0x0202, 2),  # STX imm
    ([0x89, 0x00], {"A": 0x6B}, [0x89, 0x6B], 0x0202, 2),  # STA imm
    ([0xC2, 0x10], {}, [0xC2, 0x0F], 0x0202, 2),         # DEC imm
    ([0xE2, 0x10], {}, [0xE2, 0x11], 0x0202, 2),         # INC imm
    ([0x1A, 0x81], {}, [0x1A, 0x02], 0x0201, 2),         # ASL impl: one byte long
    ([0x3A, 0x81], {"P": 0x25}, [0x3A, 0x03], 0x0201, 2),
    ([0x5A, 0x81], {}, [0x5A, 0x40], 0x0201, 2),
    ([0x7A, 0x02], {"P": 0x25}, [0x7A, 0x81], 0x0201, 2),
    ([0xDA, 0x10], {}, [0xDA, 0x0F], 0x0201, 2),
    ([0xFA, 0x10], {}, [0xFA, 0x11], 0x0201, 2),
    ([0x12, 0x81], {}, [0x12, 0x02], 0x0201, 0),         # no mode: acts on PC + 1
    ([0x32, 0x81], {"P": 0x25}, [0x32, 0x03], 0x0201, 0),
    ([0x52, 0x81], {}, [0x52, 0x40], 0x0201, 0),
    ([0x72, 0x02], {"P": 0x25}, [0x72, 0x81], 0x0201, 0),
    ([0x92, 0x00], {"X": 0x3C}, [0x92, 0x3C], 0x0201, 0),
    ([0xD2, 0x10], {}, [0xD2, 0x0F], 0x0201, 0),
    ([0xF2, 0x10], {}, [0xF2, 0x11], 0x0201, 0),
])
def test_undocumented_rows_in_ram(machine, code, registers, ram, pc, cost):
    m = machine()
    assert run_in_ram(m, code, **registers) == cost
    assert list(m.mem[0x200:0x202]) == ram
    assert m.cpu.PC == pc


def test_undocumented_ldx_none_mode(machine):
    m = machine()
    assert run_in_ram(m, [0xB2, 0x80]) == 0
    assert (m.cpu.X, m.cpu.PC, m.cpu.P & 0x82) == (0x80, 0x0201, 0x80)


def test_undocumented_stx_absolute_x(machine):
    m = machine()
    assert run_in_ram(m, [0x9E, 0x00, 0x03], X=0x07) == 5
    assert m.mem[0x0307] == 0x07
    assert m.cpu.PC == 0x0203


def test_sta_immediate_on_rom_reaches_the_mapper(make_nes):
    # $89 at $C000 writes A to $C001: program ROM, so only UxROM's hook sees it.
    from conftest import Machine
    from nesbuild import blob, ines
    prg = bytearray(blob(128 * 1024, 3))
    prg[-0x4000:-0x3FFE] = bytes([0x89, 0x00])
    m = Machine(make_nes(ines(bytes(prg), mapper=2)))
    m.cpu.PC, m.cpu.A = 0xC000, 0x0F
    assert m.cost() == 2
    assert m.cpu.PC == 0xC002
    assert m.mem[0xC001] == 0x00
    assert m.cpu.uxromBank == 15 * 16


# Published 6502 cycle counts by opcode (rows: high nibble), undocumented
# opcodes included; the branches are charged by their own rule, and the
# twelve opcodes that halt a real 6502 cost nothing here.
CYCLES = """
7 6 0 8 3 3 5 5 3 2 2 2 4 4 6 6
0 5 0 8 4 4 6 6 2 4 2 7 4 4 7 7
6 6 0 8 3 3 5 5 4 2 2 2 4 4 6 6
0 5 0 8 4 4 6 6 2 4 2 7 4 4 7 7
6 6 0 8 3 3 5 5 3 2 2 2 3 4 6 6
0 5 0 8 4 4 6 6 2 4 2 7 4 4 7 7
6 6 0 8 3 3 5 5 4 2 2 2 5 4 6 6
0 5 0 8 4 4 6 6 2 4 2 7 4 4 7 7
2 6 2 6 3 3 3 3 2 2 2 2 4 4 4 4
0 6 0 6 4 4 4 4 2 5 2 5 5 5 5 5
2 6 2 6 3 3 3 3 2 2 2 2 4 4 4 4
0 5 0 5 4 4 4 4 2 4 2 4 4 4 4 4
2 6 2 8 3 3 5 5 2 2 2 2 4 4 6 6
0 5 0 8 4 4 6 6 2 4 2 7 4 4 7 7
2 6 2 8 3 3 5 5 2 2 2 2 4 4 6 6
0 5 0 8 4 4 6 6 2 4 2 7 4 4 7 7
"""
COST = [int(c) for c in CYCLES.split()]
BRANCHES = {0x10, 0x30, 0x50, 0x70, 0x90, 0xB0, 0xD0, 0xF0}


@pytest.mark.parametrize("opcode", [op for op in range(256) if op not in BRANCHES], ids=lambda op: f"{op:02X}")
def test_cost_of_every_opcode(machine, opcode):
    # Run from RAM with the operand $0410 (a zero-page pointer $10/$11 that
    # holds $0410 too) and X = Y = 0, so no page is crossed.
    m = machine(".org $9000\nhandler: RTI", irq="handler")
    load(m, 0x0010, [0x10, 0x04])
    assert run_in_ram(m, [opcode, 0x10, 0x04], X=0, Y=0, P=0x24) == COST[opcode]


NO_OPERATION = {
    None: "03 0B 13 1B 23 2B 33 3B 43 4B 53 5B 63 6B 73 7B 80 83 8B 93 9B A3 AB B3 BB C3 CB D3 DB E3 EB F3 FB",
    "zpg": "04 07 27 44 47 64 67 87 A7 C7 E7",
    "abs": "0C 0F 2F 4F 6F 8F AF CF EF",
    "zpgx": "14 17 34 37 54 57 74 77 97 B7 D4 D7 F4 F7",
    "absx": "1C 1F 3C 3F 5C 5F 7C 7F 9C 9F BF DC DF FC FF",
}
LENGTH = {None: 1, "zpg": 2, "abs": 3, "zpgx": 2, "absx": 3}
NO_OPERATION_CASES = [(int(code, 16), mode) for mode, codes in NO_OPERATION.items() for code in codes.split()]


@pytest.mark.parametrize("opcode, mode", NO_OPERATION_CASES, ids=[f"{o:02X}" for o, _ in NO_OPERATION_CASES])
def test_opcodes_without_operation_run_as_no_ops(machine, opcode, mode):
    m = machine()
    cpu = m.cpu
    assert cpu.mnemonic(opcode) is None and not cpu.hasOperationRoutine(opcode)
    assert cpu.modeName(opcode) == mode
    load(m, 0x0200, [opcode, 0x10, 0x04])
    ram = bytes(m.mem[:0x800])
    cpu.PC, cpu.A, cpu.X, cpu.Y, cpu.P = 0x0200, 1, 2, 3, 0x24
    assert m.cost() == COST[opcode]
    assert cpu.PC == 0x0200 + LENGTH[mode]
    assert (cpu.A, cpu.X, cpu.Y, cpu.P, cpu.SP) == (1, 2, 3, 0x24, 0xFF)
    assert bytes(m.mem[:0x800]) == ram


def test_opcode_table_counts(machine):
    cpu = machine().cpu
    documented = set(assemble_all_documented())
    assert len(documented) == 151
    for opcode in documented:
        assert cpu.mnemonic(opcode) is not None, hex(opcode)
    without = [op for op in range(256) if not cpu.hasOperationRoutine(op)]
    assert len(without) == 82
    branches = [0x10, 0x30, 0x50, 0x70, 0x90, 0xB0, 0xD0, 0xF0]
    assert all(cpu.baseCycles(op) == 0 for op in branches)
    crossing = [op for op in range(256) if cpu.pageCrossCycles(op) != cpu.baseCycles(op)]
    assert crossing == [int(h, 16) for h in "11 19 1C 1D 31 39 3C 3D 51 59 5C 5D 71 79 7C 7D B1 B3 B9 BB "
                        "BC BD BE BF D1 D9 DC DD F1 F9 FC FD".split()]
    assert all(cpu.pageCrossCycles(op) == cpu.baseCycles(op) + 1 for op in crossing)


@pytest.mark.parametrize("opcode, mnemonic, mode", [
    (0x00, "BRK", "impl"), (0x0A, "ASL", "acc"), (0x6C, "JMP", "ind"), (0x4C, "JMP", "abs"),
    (0x96, "STX", "zpgy"), (0xBE, "LDX", "absy"), (0x9E, "STX", "absx"), (0x89, "STA", "imm"),
    (0x12, "ASL", None), (0xA1, "LDA", "xind"), (0xB1, "LDA", "indy"), (0xD0, "BNE", "rel"),
    (0xEA, "NOP", "impl"), (0x9A, "TXS", "impl"), (0x1A, "ASL", "impl"), (0x82, "STX", "imm"),
])
def test_opcode_table_entries(machine, opcode, mnemonic, mode):
    cpu = machine().cpu
    assert (cpu.mnemonic(opcode), cpu.modeName(opcode)) == (mnemonic, mode)


def assemble_all_documented():
    from nesbuild import _TABLE
    return [code for modes in _TABLE.values() for code in modes.values()]


def test_nmi_entry_pushes_p_unchanged_with_bit_4(machine):
    m = nmi_machine(machine)
    m.cpu.P = 0x30
    m.mem[0x2000] = 0x80
    m.ppu.nmiPending = 1
    m.step(2)
    assert m.cpu.PC == 0x9000
    assert m.mem[0x1FD] == 0x30 and m.cpu.P == 0x34
