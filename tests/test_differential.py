"""The fast frame loop against the literal models: the PPU dot by dot and the
APU cycle by cycle (built into _quarnel_testing from src/reference). Two
consoles run the same cartridge side by side; after every step all their
registers, counters and memories must agree, and after every frame their
pictures and sample buffers too. A failure names the seed, the step and the
first field that differs."""
import random

import pytest

import _quarnel_testing as t
from nesbuild import assemble, ines
from roms import rom_path

# Mapper number: (PRG 8 KiB banks, CHR 8 KiB banks). Every PRG bank holds the
# same code, so bank switches can never pull the program away under itself.
BOARDS = {0: (4, 1), 1: (4, 4), 3: (4, 4), 4: (4, 4), 40: (8, 1), 69: (8, 4), 118: (4, 8), 119: (4, 8), 206: (4, 4)}
# The discrete-logic boards, each run on its own below (34 with 16 KiB of
# CHR ROM is NINA-001). AxROM and BF909x switch between the one-screen
# nametables mid-frame.
DISCRETE_BOARDS = {7: (8, 0), 11: (8, 4), 13: (4, 0), 34: (8, 2), 66: (8, 4), 71: (8, 0), 79: (8, 4),
                   180: (8, 0), 185: (4, 1), 232: (16, 0), 75: (16, 8), 87: (4, 4), 140: (16, 16), 152: (16, 16),
                   184: (4, 4), 228: (16, 8), 88: (16, 16), 95: (16, 4), 154: (16, 16),
                   33: (16, 16), 9: (16, 16), 10: (16, 16), 68: (16, 32)}
# The VRC2/VRC4 boards without a submapper (both wirings of each number)
# and the VRC6 boards with their sound chip, each run on its own below.
VRC_BOARDS = {21: (8, 4), 22: (8, 4), 23: (8, 4), 24: (8, 4), 25: (8, 4), 26: (8, 4)}
# MMC5, run on its own below.
MMC5_BOARDS = {5: (8, 8)}
MMC5_REGISTERS = [0x5100, 0x5101, 0x5102, 0x5103, 0x5104, 0x5105, 0x5106, 0x5107, 0x5113, 0x5114, 0x5115,
                  0x5116, 0x5117, 0x5130, 0x5200, 0x5201, 0x5202, 0x5203, 0x5204, 0x5205,
                  0x5206] + list(range(0x5120, 0x512C)) + [0x5000, 0x5002, 0x5003, 0x5004, 0x5006, 0x5007, 0x5011,
                                                           0x5015]
# Where each VRC number's registers 0-3 of a $1000 block sit.
VRC_OFFSETS = {21: (0, 2, 4, 6), 22: (0, 2, 1, 3), 23: (0, 1, 2, 3), 24: (0, 1, 2, 3), 25: (0, 2, 1, 3),
               26: (0, 2, 1, 3)}
# The boards with IRQ counters of the Jaleco, Taito, Tengen, Konami VRC7
# and Namco 175/340 chips (210 without a submapper), each run on its own
# below. Every PRG bank holds the program, so any bank switch is safe.
IRQ_BOARDS = {18: (8, 4), 48: (8, 4), 64: (8, 4), 85: (8, 4), 210: (8, 4), 16: (8, 4), 153: (64, 0), 159: (8, 4),
              19: (8, 4)}

PPU_REGISTERS = ["STA $2000", "STA $2001", "STA $2003", "STA $2004", "STA $2005", "STA $2006", "STA $2007"]


def _byte(rng):
    return rng.randrange(256)


def _action(rng, mapper, nmi_on):
    """A few instructions of register traffic, chosen by `rng`."""
    kind = rng.randrange(16)
    if kind == 0:  # PPUCTRL: pattern tables, sprite height, increment; NMI as the program keeps it
        return [f"LDA #${(_byte(rng) & 0x7F) | (0x80 if nmi_on else 0):02X}", "STA $2000"]
    if kind == 1:
        return [f"LDA #${rng.choice([0x1E, 0x18, 0x08, 0x10, 0x00, 0x1A, 0x16, _byte(rng)]):02X}", "STA $2001"]
    if kind == 2:
        return [f"LDA #${_byte(rng):02X}", "STA $2005", f"LDA #${_byte(rng):02X}", "STA $2005"]
    if kind == 3:  # PPUADDR then a few PPUDATA writes: pattern, nametable or palette memory
        high = rng.choice([rng.randrange(0x00, 0x20), rng.randrange(0x20, 0x30), 0x3F])
        out = [f"LDA #${high:02X}", "STA $2006", f"LDA #${_byte(rng):02X}", "STA $2006"]
        for _ in range(rng.randrange(1, 5)):
            out += [f"LDA #${_byte(rng):02X}", "STA $2007"]
        return out
    if kind == 4:
        return ["LDA $2007", "STA $10", "LDA $2004", "STA $11"]
    if kind == 5:  # a status read, also in a loop that ends in the vertical-blank race
        if not nmi_on and rng.random() < 0.3:
            label = f"w{rng.randrange(1 << 30)}"
            return [f"{label}: BIT $2002", f"BPL {label}"]
        return ["LDA $2002", "STA $12"]
    if kind == 6:
        return [f"LDA #${_byte(rng):02X}", "STA $2003", f"LDA #${_byte(rng):02X}", "STA $2004"]
    if kind == 7:  # OAM DMA from program memory or from RAM
        return [f"LDA #${rng.choice([0x02, 0xE0, 0xE1, 0xE4, 0xF0]):02X}", "STA $4014"]
    if kind == 8:
        address = rng.choice([0x4000, 0x4001, 0x4002, 0x4003, 0x4004, 0x4005, 0x4006, 0x4007, 0x4008,
                              0x400A, 0x400B, 0x400C, 0x400E, 0x400F, 0x4011, 0x4015, 0x4017])
        return [f"LDA #${_byte(rng):02X}", f"STA ${address:04X}"]
    if kind == 9:  # delta modulation: rate, IRQ and loop bits, sample address and length, start
        return [f"LDA #${_byte(rng) & 0xCF:02X}", "STA $4010", f"LDA #${_byte(rng):02X}", "STA $4012",
                f"LDA #${rng.randrange(4):02X}", "STA $4013", "LDA #$1F", "STA $4015"]
    if kind == 10:
        return ["CLI"] if rng.random() < 0.7 else ["SEI"]
    if kind == 11:  # RAM that DMA copies from
        return [f"LDA #${_byte(rng):02X}", f"STA $02{_byte(rng):02X}"]
    if kind in (12, 13):
        return _mapper_action(rng, mapper)
    length = rng.randrange(1, 40)
    label = f"d{rng.randrange(1 << 30)}"
    return [f"LDX #{length}", f"{label}: DEX", f"BNE {label}"]


def _mapper_action(rng, mapper):
    if mapper == 3:
        return [f"LDA #${rng.randrange(4):02X}", "STA $8000"]
    if mapper == 1:  # five serial writes to a register, now and then a reset
        register = rng.choice([0x8000, 0xA000, 0xC000, 0xE000])
        value = rng.randrange(32)
        if register == 0x8000:
            value = (value & 0x13) | 0x0C  # mirroring and CHR mode; the PRG layout stays put
        out = []
        if rng.random() < 0.1:
            out += ["LDA #$80", "STA $8000"]
        for bit in range(5):
            out += [f"LDA #${(value >> bit) & 1:02X}", f"STA ${register:04X}"]
        return out
    if mapper == 206:
        return [f"LDA #${rng.randrange(256):02X}", "STA $8000", f"LDA #${_byte(rng):02X}", "STA $8001"]
    if mapper == 69:  # every command: banks, $6000, mirroring, the counter and its enables; the 5B's sound
        if rng.random() < 0.4:
            register = rng.randrange(16) | (0x10 if rng.random() < 0.05 else 0)
            value = rng.randrange(1, 4) if register in (1, 3, 5, 12) and rng.random() < 0.7 else _byte(rng)
            return [f"LDA #${register:02X}", "STA $C000", f"LDA #${value:02X}", "STA $E000"]
        command = rng.randrange(16)
        value = _byte(rng)
        if command == 0xE and rng.random() < 0.5:
            value = rng.randrange(8)
        return [f"LDA #${command:02X}", "STA $8000", f"LDA #${value:02X}", "STA $A000"]
    if mapper in (4, 118, 119):
        choice = rng.randrange(5)
        if choice == 0:
            return [f"LDA #${rng.randrange(8) | (rng.choice([0, 0x80, 0x40])):02X}", "STA $8000",
                    f"LDA #${_byte(rng):02X}", "STA $8001"]
        if choice == 1:
            return [f"LDA #${rng.randrange(2):02X}", "STA $A000"]
        if choice == 2:
            return [f"LDA #${rng.randrange(1, 40):02X}", "STA $C000", "STA $C001"]
        if choice == 3:
            return ["STA $E001"]
        return ["STA $E000"]
    if mapper == 40:
        return [rng.choice(["STA $8000", "STA $A000", "STA $E000"])]
    if mapper in (88, 95, 154):  # the Namco 108's registers; 154 takes bit 6 of any write as well
        address = rng.choice([0x8000, 0x8001, 0x9FFE, 0x9FFF] + ([0xA000, 0xE001] if mapper == 154 else []))
        return [f"LDA #${_byte(rng):02X}", f"STA ${address:04X}"]
    if mapper == 33:  # registers at $8000-$BFFF; $C000-$FFFF not decoded
        return [f"LDA #${_byte(rng):02X}", f"STA ${rng.randrange(0x8000, 0x10000):04X}"]
    if mapper == 75:  # any address of each register's 4 KiB, $B000 and $D000 not decoded
        return [f"LDA #${_byte(rng):02X}", f"STA ${rng.randrange(0x8000, 0x10000):04X}"]
    if mapper in (87, 140, 184):
        return [f"LDA #${_byte(rng):02X}", f"STA ${rng.randrange(0x6000, 0x8000):04X}"]
    if mapper in (9, 10, 68):  # a register in each 4 KiB from $8000 (9 and 10 from $A000)
        return [f"LDA #${_byte(rng):02X}", f"STA ${rng.randrange(0x8000, 0x10000):04X}"]
    if mapper == 152:
        return [f"LDA #${_byte(rng):02X}", "STA $8000"]
    if mapper == 228:  # the address is the register; every 8 KiB bank holds the program
        return [f"LDA #${_byte(rng):02X}", f"STA ${rng.randrange(0x8000, 0x10000):04X}"]
    if mapper in VRC_BOARDS:  # any register, the IRQ's more often; 21 also at VRC4c's A6/A7
        block = rng.choice([0x8000, 0x9000, 0xA000, 0xB000, 0xC000, 0xD000, 0xE000, 0xF000, 0xF000])
        offsets = (0, 0x40, 0x80, 0xC0) if mapper == 21 and rng.random() < 0.3 else VRC_OFFSETS[mapper]
        reg = rng.randrange(4)
        value = _byte(rng)
        if block == 0xF000 and reg == 0 and rng.random() < 0.5:
            value = 0xF0 | rng.randrange(16)
        return [f"LDA #${value:02X}", f"STA ${block + offsets[reg]:04X}"]
    if mapper == 18:  # any register; the counter's more often, its low nibble small now and then
        address = rng.choice([rng.randrange(0x8000, 0x10000), 0xE000, 0xE001, 0xF000, 0xF001, 0xF001])
        value = _byte(rng)
        if address == 0xF001:
            value |= 1
        return [f"LDA #${value:02X}", f"STA ${address & 0xF003:04X}"]
    if mapper == 48:  # registers on A13-A14 and A0-A1; the latch written inverted
        address = rng.choice([0x8000, 0x8001, 0x8002, 0x8003, 0xA000, 0xA003, 0xC000, 0xC001, 0xC002, 0xC003,
                              0xE000])
        value = (0xFF - rng.randrange(1, 40)) if address == 0xC000 else _byte(rng)
        return [f"LDA #${value:02X}", f"STA ${address:04X}"]
    if mapper == 64:  # any select and bank, both IRQ modes, small latches
        choice = rng.randrange(5)
        if choice == 0:
            return [f"LDA #${rng.choice([0, 1, 2, 5, 6, 7, 8, 9, 15]) | rng.choice([0, 0x20, 0x40, 0x80, 0xE0]):02X}",
                    "STA $8000", f"LDA #${_byte(rng):02X}", "STA $8001"]
        if choice == 1:
            return [f"LDA #${rng.randrange(2):02X}", "STA $A000"]
        if choice == 2:
            return [f"LDA #${rng.randrange(0, 40):02X}", "STA $C000", f"LDA #${rng.randrange(2):02X}", "STA $C001"]
        return [rng.choice(["STA $E000", "STA $E001"])]
    if mapper == 85:  # any register at both wirings, the IRQ's more often
        block = rng.choice([0x8000, 0x9000, 0xA000, 0xB000, 0xC000, 0xD000, 0xE000, 0xF000, 0xF000])
        address = block + rng.choice([0, 0x08, 0x10, 0x30])
        value = _byte(rng)
        if address in (0xE008, 0xE010) and rng.random() < 0.5:
            value = 0xF0 | rng.randrange(16)
        return [f"LDA #${value:02X}", f"STA ${address:04X}"]
    if mapper == 210:  # any of the twelve registers, each over $800 bytes
        return [f"LDA #${_byte(rng):02X}", f"STA ${rng.randrange(0x8000, 0x10000) & 0xF800:04X}"]
    if mapper == 5:  # every register, the PRG-RAM windows, ExRAM, the status and product reads
        choice = rng.randrange(5)
        if choice == 0:
            address = rng.choice(MMC5_REGISTERS)
            value = {0x5102: 2, 0x5103: 1}.get(address, _byte(rng)) if rng.random() < 0.7 else _byte(rng)
            return [f"LDA #${value:02X}", f"STA ${address:04X}"]
        if choice == 1:
            return [f"LDA #${_byte(rng):02X}", f"STA ${rng.randrange(0x6000, 0xE000):04X}"]
        if choice == 2:
            return [f"LDA #${_byte(rng):02X}", f"STA ${rng.randrange(0x5C00, 0x6000):04X}"]
        if choice == 3:
            return [f"LDA ${rng.choice([0x5204, 0x5205, 0x5206, 0x5015, rng.randrange(0x5C00, 0x6000)]):04X}",
                    "STA $13"]
        return [f"LDA #{rng.randrange(1, 240)}", "STA $5203", "LDA #$80", "STA $5204"]
    if mapper in (16, 153, 159):  # any register, the IRQ's more often; 16's at $6000 too; the EEPROM's lines
        base = rng.choice([0x6000, 0x8000]) if mapper == 16 else 0x8000
        reg = rng.choice(list(range(14)) + [0xA, 0xB, 0xC, 0xD, 0xD])
        value = rng.randrange(40) if reg in (0xB, 0xC) and rng.random() < 0.5 else _byte(rng)
        return [f"LDA #${value:02X}", f"STA ${base + rng.randrange(0, 0x2000, 0x10) + reg:04X}"]
    if mapper == 19:  # any register; the counter near its end, the data port and its reads, the sound
        choice = rng.randrange(6)
        if choice == 0:
            return [f"LDA #${rng.randrange(0x70, 0x80):02X}", "STA $5800", f"LDA #${_byte(rng):02X}", "STA $5000",
                    f"LDA #${rng.randrange(0xF0, 0x100):02X}", "STA $5800"]
        if choice == 1:
            return [f"LDA ${rng.choice([0x4800, 0x5000, 0x5800, 0x5A37]):04X}", "STA $13"]
        if choice == 2:
            return [f"LDA #${rng.choice([0x80, 0xC0, 0xF8, 0xFF, _byte(rng)]):02X}", "STA $F800",
                    f"LDA #${_byte(rng):02X}", "STA $4800", f"LDA #${_byte(rng):02X}", "STA $4800"]
        if choice == 3:
            return [f"LDA #${_byte(rng) & 0xBF:02X}", "STA $E000"]
        return [f"LDA #${_byte(rng):02X}", f"STA ${rng.randrange(0x8000, 0x10000) & 0xF800:04X}"]
    address = {7: 0x8000, 11: 0x8000, 13: 0x8000, 66: 0x8000, 180: 0x8000, 185: 0x8000,
               34: rng.choice([0x7FFD, 0x7FFE, 0x7FFF]), 71: rng.choice([0x9000, 0xC000]),
               79: rng.choice([0x4100, 0x5F00, 0x4200]), 232: rng.choice([0x8000, 0xC000])}.get(mapper)
    if address is not None:
        return [f"LDA #${_byte(rng):02X}", f"STA ${address:04X}"]
    return ["NOP"]


# Sprite X positions where a line's sprite pixels meet its edges, the left
# clip and the 8-dot groups: columns 0-8 and 247-255, a few in between.
EDGE_XS = [0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 15, 16, 17, 100, 247, 248, 249, 250, 251, 252, 253, 254, 255]


def _sprite_table(rng):
    """64 sprites crowded onto a band of lines (so lines have 8 and more),
    at X positions near the edges, with random flips, priorities and
    palettes; sprite 0 at the left edge half the time."""
    band = rng.randrange(0, 200)
    table = bytearray()
    for i in range(64):
        y = band + rng.randrange(24) if rng.random() < 0.9 else _byte(rng)
        x = rng.choice(EDGE_XS) if rng.random() < 0.7 else _byte(rng)
        if i == 0 and rng.random() < 0.5:
            x = rng.randrange(9)
        table += bytes([y & 0xFF, _byte(rng), _byte(rng) & 0xE3, x])
    return bytes(table)


# Loops a program waits in for its NMI handler: a JMP to itself, and loops
# that read RAM until the handler changes it (the handler's traffic stores to
# $10-$12), some never left, some left and entered again.
WAITS = [
    ["spin: JMP spin"],
    ["spin: LDA $10", "BEQ spin", "LDA #0", "STA $10", "JMP spin"],
    ["spin: LDA #$5A", "CMP $11", "BNE spin", "INC $11", "JMP spin"],
    ["spin: LDX $12", "CPX #$80", "BCC spin", "LDA #0", "STA $12", "JMP spin"],
    ["spin: LDA $F000", "AND $10", "ORA #$01", "BNE spin"],
    ["spin: LDY #3", "TYA", "CLC", "ADC $0300", "BIT $11", "BVC spin", "NOP", "JMP spin"],
    ["spin: LDA $10", "EOR #$FF", "BNE spin", "JMP spin"],
]


def irq_acknowledge(mapper):
    """What an IRQ handler writes or reads to quiet the board's IRQ."""
    if mapper in (4, 118, 119):
        return ["STA $E000", "STA $E001"]
    if mapper == 69:
        return ["LDA #$0D", "STA $8000", "LDA #$81", "STA $A000"]
    if mapper == 40:
        return ["STA $8000", "STA $A000"]
    if mapper in VRC_BOARDS:
        return [f"STA ${0xF000 + VRC_OFFSETS[mapper][3]:04X}"]
    return {18: ["STA $F000"], 48: ["STA $C003", "STA $C002"], 64: ["STA $E000", "STA $E001"],
            85: ["STA $F010"], 5: ["LDA $5204"], 19: ["LDA #$F0", "STA $5800"]}.get(mapper, [])


def board_image(lines, rng, mapper, prg_banks, chr_banks):
    """The program assembled at $E000 into an 8 KiB bank with its vectors,
    the bank repeated over the board's PRG, random CHR and mirroring."""
    code, labels = assemble("\n".join(lines), 0xE000)
    assert len(code) <= 0x1FFA, f"program of {len(code)} bytes"
    bank = bytearray(0x2000)
    bank[:len(code)] = code
    for where, label in ((0x1FFA, "nmi"), (0x1FFC, "reset"), (0x1FFE, "irq")):
        bank[where:where + 2] = labels[label].to_bytes(2, "little")
    chr = bytes(_byte(rng) for _ in range(0x2000 * chr_banks))
    return ines(bytes(bank) * prg_banks, chr, mapper=mapper, vertical=rng.random() < 0.5)


def cartridge(seed, spin=False, sprites=False, boards=None):
    """A random program for a random board: setup, then a loop of register
    traffic with delays between, an NMI handler with more of it, an IRQ
    handler that acknowledges the board. With `spin`, the program does its
    traffic once, then waits (a loop from WAITS), as many games do, while its
    NMI handler does the rest. With `sprites`, the table that the setup
    copies to sprite memory is a crowd of sprites near the line edges, and
    PPUMASK starts with a random left-8 clip."""
    rng = random.Random(seed)
    boards = boards or BOARDS
    mapper = rng.choice(sorted(boards))
    nmi_on = rng.random() < (0.9 if spin else 0.6)
    lines = ["reset:", "SEI", "LDX #$FF", "TXS"]
    # Palette, some nametable bytes, sprites from a table by DMA.
    lines += ["LDA #$3F", "STA $2006", "LDA #$00", "STA $2006", "LDX #0",
              "pal: LDA table,X", "STA $2007", "INX", "CPX #32", "BNE pal"]
    lines += ["LDA #$20", "STA $2006", "LDA #$00", "STA $2006", "LDY #8", "LDX #0",
              "nt: LDA table,X", "STA $2007", "INX", "BNE nt", "DEY", "BNE nt"]
    lines += ["LDA #0", "STA $2003", f"LDA #${0xF0 if sprites else 0xE1:02X}", "STA $4014"]
    mask = rng.choice([0x18, 0x1A, 0x1C, 0x1E]) if sprites else 0x1E
    lines += [f"LDA #${0x80 if nmi_on else 0:02X}", "STA $2000", f"LDA #${mask:02X}", "STA $2001"]
    lines += ["main:"]
    for _ in range(rng.randrange(20, 60)):
        lines += _action(rng, mapper, nmi_on)
    lines += rng.choice(WAITS) if spin else ["JMP main"]
    lines += ["nmi:", "PHA", "TXA", "PHA"]
    for _ in range(rng.randrange(2, 12) if spin else rng.randrange(0, 6)):
        action = _action(rng, mapper, nmi_on)
        if not any(a.startswith("w") for a in action):
            lines += action
    lines += ["PLA", "TAX", "PLA", "RTI", "irq:", "PHA"] + irq_acknowledge(mapper)
    lines += ["PLA", "RTI", ".org $F000", "table:"]
    table = _sprite_table(rng) if sprites else bytes(_byte(rng) for _ in range(256))
    lines += [".byte " + ",".join(str(b) for b in table[i:i + 16]) for i in range(0, 256, 16)]
    return board_image(lines, rng, mapper, *boards[mapper]), mapper


def side_by_side(make_nes, image, steps, sync_every=1):
    """The APU may lag behind the CPU between the points where something
    could see it: comparing it only every `sync_every` steps lets it lag as
    it does in runFrame, so a missed catch-up shows as a difference."""
    fast = make_nes(image, "fast.nes")
    literal = make_nes(image, "literal.nes")
    return t.differential(fast, literal, steps, sync_every)


@pytest.mark.parametrize("seed", range(24))
def test_random_programs_agree_with_the_literal_models(make_nes, seed):
    image, mapper = cartridge(seed)
    steps, frames, difference = side_by_side(make_nes, image, 60_000, [1, 7, 100, 10**9][seed % 4])
    assert difference == "", f"seed {seed} (mapper {mapper}), step {steps}, frame {frames}: {difference}"
    assert frames >= 1


@pytest.mark.parametrize("mapper", sorted(DISCRETE_BOARDS))
def test_random_programs_on_the_discrete_boards_agree_with_the_literal_models(make_nes, mapper):
    seed = 300 + mapper
    image, _ = cartridge(seed, spin=mapper % 2 == 1, boards={mapper: DISCRETE_BOARDS[mapper]})
    steps, frames, difference = side_by_side(make_nes, image, 40_000, [1, 7, 100][mapper % 3])
    assert difference == "", f"seed {seed} (mapper {mapper}), step {steps}, frame {frames}: {difference}"
    assert frames >= 1


@pytest.mark.parametrize("mapper", sorted(VRC_BOARDS))
def test_random_programs_on_the_vrc_boards_agree_with_the_literal_models(make_nes, mapper):
    seed = 400 + mapper
    image, _ = cartridge(seed, spin=mapper % 2 == 1, boards={mapper: VRC_BOARDS[mapper]})
    steps, frames, difference = side_by_side(make_nes, image, 60_000, [1, 7, 100][mapper % 3])
    assert difference == "", f"seed {seed} (mapper {mapper}), step {steps}, frame {frames}: {difference}"
    assert frames >= 1


@pytest.mark.parametrize("mapper", sorted(IRQ_BOARDS))
def test_random_programs_on_the_irq_counter_boards_agree_with_the_literal_models(make_nes, mapper):
    seed = 500 + mapper
    image, _ = cartridge(seed, spin=mapper % 2 == 1, boards={mapper: IRQ_BOARDS[mapper]})
    steps, frames, difference = side_by_side(make_nes, image, 60_000, [1, 7, 100][mapper % 3])
    assert difference == "", f"seed {seed} (mapper {mapper}), step {steps}, frame {frames}: {difference}"
    assert frames >= 1


@pytest.mark.parametrize("seed", range(500, 506))
def test_random_programs_on_the_mmc5_agree_with_the_literal_models(make_nes, seed):
    image, mapper = cartridge(seed, spin=seed % 2 == 1, sprites=seed % 3 == 0, boards=MMC5_BOARDS)
    steps, frames, difference = side_by_side(make_nes, image, 60_000, [1, 7, 100][seed % 3])
    assert difference == "", f"seed {seed} (mapper {mapper}), step {steps}, frame {frames}: {difference}"
    assert frames >= 1


@pytest.mark.parametrize("seed", range(100, 124))
def test_sprite_crowds_at_the_line_edges_agree_with_the_literal_models(make_nes, seed):
    """Sprites at X 0-8 and 247-255, eight and more per line, flipped, behind
    the background, 8x16 when PPUCTRL says so, with the left-8 clips: their
    pixels, counters and sprite-0 hits, with runs ending at any dot."""
    image, mapper = cartridge(seed, sprites=True)
    steps, frames, difference = side_by_side(make_nes, image, 60_000, [1, 3, 100, 10**9][seed % 4])
    assert difference == "", f"seed {seed} (mapper {mapper}), step {steps}, frame {frames}: {difference}"
    assert frames >= 1


def test_the_comparison_sees_one_changed_pixel_and_one_changed_register(make_nes):
    """The checker itself: units that differ in one byte are reported, by name."""
    image, _ = cartridge(0)
    fast = make_nes(image, "fast.nes")
    literal = make_nes(image, "literal.nes")
    assert t.firstDifference(fast, literal) == ""
    fast.getImg()[100, 7, 1] ^= 1
    assert t.firstDifference(fast, literal, picture=False) == ""
    assert t.firstDifference(fast, literal).startswith(f"ppu.frameBuffer[{(100 * 256 + 7) * 3 + 1}]")
    fast.getImg()[100, 7, 1] ^= 1
    t.ppu(literal).v = 0x1234
    assert t.firstDifference(fast, literal).startswith("ppu.v: 0 (fast) != 4660 (literal)")


SHARED = [
    "cpu/nestest/nestest.nes",
    "ppu/sprite_hit_tests_2005.10.05/09.timing_basics.nes",
    "ppu/vbl_nmi_timing/2.vbl_timing.nes",
    "mapper/mmc3_test_2/rom_singles/4-scanline_timing.nes",
    "apu/blargg_apu_2005.07.30/04.clock_jitter.nes",
    "apu/apu_test/rom_singles/7-dmc_basics.nes",
    "mapper/mmc3_test_2/rom_singles/1-clocking.nes",
]


@pytest.mark.parametrize("relative", SHARED)
def test_shared_roms_agree_with_the_literal_models(make_nes, relative):
    image = rom_path(relative).read_bytes()
    steps, frames, difference = side_by_side(make_nes, image, 60_000, 1000)
    assert difference == "", f"{relative}, step {steps}, frame {frames}: {difference}"


# ---- The CPU against the reference CPU: every opcode, every mode ----

MODE_LENGTH = {None: 1, "impl": 1, "acc": 1, "imm": 2, "zpg": 2, "zpgx": 2, "zpgy": 2, "xind": 2, "indy": 2,
               "rel": 2, "abs": 3, "absx": 3, "absy": 3, "ind": 3}
CONTROL = {0x00, 0x20, 0x40, 0x4C, 0x60, 0x6C} | {0x10 + 0x20 * i for i in range(8)}
# Opcodes that halt the 2A03 until reset.
HALTS = {0x02, 0x12, 0x22, 0x32, 0x42, 0x52, 0x62, 0x72, 0x92, 0xB2, 0xD2, 0xF2}
# Boards for the CPU programs: those above, and a 16 KiB NROM whose program is
# seen at both $8000 and $C000.
CPU_BOARDS = dict(BOARDS, nrom128=(2, 1))


def _operand_address(rng):
    """An address in one of the ranges of the memory map, mirrors included."""
    low, high = rng.choice([(0x0000, 0x00FF), (0x0100, 0x07FF), (0x0800, 0x1FFF), (0x2000, 0x2007),
                            (0x2008, 0x3FFF), (0x4000, 0x4017), (0x4018, 0x5FFF), (0x6000, 0x7FFF),
                            (0x8000, 0xBFFF), (0xC000, 0xFFFF), (0x00F0, 0x00FF), (0x07F0, 0x0810)])
    return rng.randint(low, high)


def _flags(rng, irq_ok):
    """A status byte for PLP; interrupts masked unless `irq_ok`."""
    return rng.randrange(256) | (0 if irq_ok and rng.random() < 0.5 else 0x04)


def _setup(rng, irq_ok):
    return [f"LDA #${rng.randrange(256):02X}", "PHA", f"LDA #${_flags(rng, irq_ok):02X}", "PHA", "PLP",
            f"LDX #${rng.choice([0, 1, 0x7F, 0x80, 0xFF, rng.randrange(256)]):02X}",
            f"LDY #${rng.choice([0, 1, 0x7F, 0x80, 0xFF, rng.randrange(256)]):02X}", "PLA"]


def _raw(opcode, length, rng):
    """An opcode with operand bytes aimed at the memory map."""
    address = _operand_address(rng) if length == 3 else rng.randrange(256)
    return [".byte " + ",".join(str(b) for b in [opcode, address & 0xFF, address >> 8][:length])]


def _control(rng, n, irq_ok):
    """A control transfer that lands on a label of its own: branches forward
    and back (across pages too), JMP, JMP ($xxFF), JSR/RTS, RTS and RTI to a
    pushed address, BRK, and the stack wrapping past $0100/$01FF."""
    kind = rng.randrange(8)
    here = f"c{n}"
    if kind == 0:  # a branch forward over a sled, taken or not
        branch = rng.choice(["BPL", "BMI", "BVC", "BVS", "BCC", "BCS", "BNE", "BEQ"])
        sled = rng.choice([0, 1, 2, rng.randrange(100), rng.randrange(120, 126)])
        return _setup(rng, irq_ok) + [f"{branch} {here}"] + ["NOP"] * sled + [f"{here}:"]
    if kind == 1:  # a branch back over a sled
        branch = rng.choice(["BPL", "BMI", "BVC", "BVS", "BCC", "BCS", "BNE", "BEQ"])
        sled = rng.choice([0, 1, rng.randrange(100), rng.randrange(100, 112)])
        return ([f"JMP {here}f", f"{here}b:"] + ["NOP"] * sled + [f"JMP {here}e", f"{here}f:"] +
                _setup(rng, irq_ok) + [f"{branch} {here}b", f"{here}e:"])
    if kind == 2:  # JMP through a pointer in RAM or its mirrors, also at $xxFF
        pointer = rng.choice([0x02FF, 0x00FF, 0x07FF, 0x08FF, 0x1FFF, 0x0300 + rng.randrange(0x400)])
        wrapped = (pointer & 0xFF00) | ((pointer + 1) & 0xFF)
        return [f"LDA #<{here}", f"STA ${pointer:04X}", f"LDA #>{here}", f"STA ${wrapped:04X}",
                f"JMP (${pointer:04X})", "BRK", f"{here}:"]
    if kind == 3:  # JSR/RTS with the stack anywhere, wrapping too
        return [f"LDX #${rng.choice([0x00, 0x01, 0xFF, 0x80]):02X}", "TXS", "JSR subroutine"]
    if kind == 4:  # RTS to a pushed address
        return [f"LDX #${rng.choice([0x00, 0x01, 0xFF, 0x80]):02X}", "TXS", f"LDA #>{here}p", "PHA",
                f"LDA #<{here}p", "PHA", "RTS", f"{here}p: NOP", "NOP"]
    if kind == 5:  # RTI to a pushed address and status
        return [f"LDX #${rng.choice([0x00, 0x01, 0xFF, 0x80]):02X}", "TXS", f"LDA #>{here}", "PHA",
                f"LDA #<{here}", "PHA", f"LDA #${_flags(rng, irq_ok):02X}", "PHA", "RTI", f"{here}:"]
    if kind == 6:  # BRK: the IRQ vector, back past its padding byte
        return _setup(rng, irq_ok) + ["BRK", "NOP"]
    # Stack traffic across the wrap.
    return [f"LDX #${rng.choice([0x00, 0x01, 0xFF]):02X}", "TXS", "PHA", "PHP", "PLA", "PLP", "PLA", "PHA"]


def _in_ram(rng, opcode, length, n, operand=None):
    """The opcode run from internal RAM, at the end of a page or of its 2 KiB
    page too (its operand then read through the $0800 mirror), and back by
    JMP."""
    start = rng.choice([0x0400 + rng.randrange(0x300), 0x04FE, 0x05FF, 0x07FD, 0x07FE, 0x07FF])
    back = f"r{n}"
    body = [opcode] + (operand or [rng.randrange(256) for _ in range(length - 1)])
    out = []
    for i, b in enumerate(body):
        out += [f"LDA #${b:02X}", f"STA ${(start + i) & 0x1FFF:04X}"]
    after = start + length
    out += ["LDA #$4C", f"STA ${after & 0x1FFF:04X}", f"LDA #<{back}", f"STA ${(after + 1) & 0x1FFF:04X}",
            f"LDA #>{back}", f"STA ${(after + 2) & 0x1FFF:04X}"]
    return out + _setup(rng, False) + [f"JMP ${start:04X}", f"{back}:"]


def cpu_cartridge(seed, lengths, boards=None, halts=True, from_ram=True):
    """A program that runs every opcode (the unofficial ones and, with
    `halts`, those that halt a real 6502 too) once per pass, each in every
    addressing situation it meets by chance: random registers and flags
    before it, operands aimed at every range of the memory map, control
    transfers between, and the register traffic of the random programs
    above (NMI, mapper and DMC IRQs); with `from_ram`, the palette set up
    first and now and then an opcode run from RAM, each branch too.
    `lengths[opcode]` is the opcode's length on this console, so what follows
    it is where the program goes on. The board is one of CPU_BOARDS picked
    by the seed, or one of `boards` drawn at random."""
    rng = random.Random(seed)
    board = rng.choice(sorted(boards)) if boards else sorted(CPU_BOARDS, key=str)[seed % len(CPU_BOARDS)]
    mapper = 0 if board == "nrom128" else board
    nmi_on = rng.random() < 0.5
    irq_ok = rng.random() < 0.7
    lines = ["reset:", "SEI", "LDX #$FF", "TXS"]
    if from_ram:
        lines += ["LDA #$3F", "STA $2006", "LDA #$00", "STA $2006", "LDX #0", "pal: TXA", "STA $2007", "INX",
                  "CPX #32", "BNE pal"]
    lines += [f"LDA #${0x80 if nmi_on else 0:02X}", "STA $2000", "LDA #$1E", "STA $2001", "main:"]
    opcodes = [op for op in range(256) if op not in CONTROL and (halts or op not in HALTS)]
    rng.shuffle(opcodes)
    for n, opcode in enumerate(opcodes):
        if from_ram and rng.random() < 0.06 and not (opcode & 3 == 2 and (opcode >> 2) & 7 in (0, 4, 6)):
            lines += _in_ram(rng, opcode, lengths[opcode], n)
        else:
            lines += _setup(rng, irq_ok) + _raw(opcode, lengths[opcode], rng)
        if rng.random() < 0.25:
            lines += _control(rng, n, irq_ok)
        if rng.random() < 0.08:
            lines += _action(rng, mapper, nmi_on)
    if from_ram:
        for n, branch in enumerate(0x10 + 0x20 * i for i in range(8)):
            # Taken or not, onto the JMP right after it: across a page from
            # $xxFE.
            lines += _in_ram(rng, branch, 2, f"b{n}", operand=[0])
    lines += ["LDX #$FF", "TXS", "JMP main", "subroutine: RTS",
              "nmi: PHA", "LDA $2002", "PLA", "RTI", "irq: PHA"] + irq_acknowledge(mapper)
    lines += ["LDA $4015", "PLA", "RTI"]
    return board_image(lines, rng, mapper, *CPU_BOARDS[board]), board


@pytest.fixture(scope="module")
def lengths(tmp_path_factory):
    """Each opcode's length on this console, from its mode."""
    import quarnel
    path = tmp_path_factory.mktemp("lengths") / "probe.nes"
    path.write_bytes(ines(bytes(0x4000)))
    cpu = t.cpu(quarnel.NES(str(path)))
    return [MODE_LENGTH[cpu.modeName(op)] for op in range(256)]


def test_the_opcode_names_agree_with_the_reference_cpu(make_nes):
    """The names the trace prints come from the decode the interpreter runs;
    the reference builds its own from the opcode bit groups."""
    cpu = t.cpu(make_nes(ines(bytes(0x4000))))
    names = [(cpu.mnemonic(op), cpu.modeName(op)) for op in range(256)]
    assert names == [(cpu.referenceMnemonic(op), cpu.referenceModeName(op)) for op in range(256)]
    assert names[0x6C] == ("JMP", "ind") and names[0x1A] == ("ASL", "impl") and names[0x12] == ("ASL", None)


@pytest.mark.parametrize("seed", range(32))
def test_every_opcode_agrees_with_the_reference_cpu(make_nes, lengths, seed):
    image, board = cpu_cartridge(seed, lengths)
    steps, frames, difference = side_by_side(make_nes, image, 40_000, [1, 7, 100, 10**9][seed % 4])
    assert difference == "", f"seed {seed} (board {board}), step {steps}, frame {frames}: {difference}"
    assert frames >= 1


@pytest.mark.parametrize("seed", range(36))
def test_whole_frames_agree_with_the_reference(make_nes, lengths, seed):
    """runFrame's own loop (instructions run ahead of the PPU up to the next
    dot it could be seen at) against the reference stepped to the same cycle:
    everything, picture and sound too, after every frame."""
    image, board = (cpu_cartridge(seed, lengths) if seed % 3 == 0 else cartridge(seed, spin=seed % 3 == 1))
    fast = make_nes(image, "fast.nes")
    literal = make_nes(image, "literal.nes")
    frames, difference = t.differentialFrames(fast, literal, 12)
    assert difference == "", f"seed {seed} (board {board}), frame {frames}: {difference}"


@pytest.mark.parametrize("seed", [3, 10, 17])
def test_trace_lines_agree_with_the_reference_cpu(make_nes, lengths, capfd, seed):
    """The same trace, byte for byte, from runFrame and from the reference."""
    image, board = cpu_cartridge(seed, lengths)
    fast = make_nes(image, "fast.nes")
    literal = make_nes(image, "literal.nes")
    assert t.differentialFrames(fast, literal, 2) == (2, "")
    capfd.readouterr()
    t.cpu(fast).traceEnabled = 1
    fast.runFrame()
    t.flushStdout()
    fast_lines = capfd.readouterr().out
    t.cpu(literal).traceEnabled = 1
    while t.cpu(literal).cycles < t.cpu(fast).cycles:
        t.referenceStep(literal)
    t.flushStdout()
    literal_lines = capfd.readouterr().out
    assert fast_lines.count("\n") > 5000 and "=>" in fast_lines and "Cycles: " in fast_lines
    assert fast_lines == literal_lines
    assert t.firstDifference(fast, literal) == ""
