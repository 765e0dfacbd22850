"""Cartridges that wait in loops while interrupts, board IRQs and DMC fetches
come and go: the wait-loop skips of both models are checked with them
against the literal models."""
from nesbuild import assemble, ines

# Background tile 0 (every nametable cell holds it) and sprite tile 0: columns
# of four colours, so a gap in the background shows to the dot.
TILE = bytes([0xAA] * 8 + [0xCC] * 8)

# Where the program waits: (lines before the loop, where the loop begins, the
# loop, the flag it waits on). Every handler stores $40 to the flag; the loop
# leaves when it sees it, and the program clears it and waits again. `JMP *`
# is left only by its interrupts.
LOOPS = {
    "JMP *": ([], 0xF100, ["spin: JMP spin"], None),
    "LDA zp / BEQ": ([], 0xF100, ["spin: LDA $10", "BEQ spin"], 0x10),
    # The read crosses a page (a cycle more), and so does the branch back.
    "LDA abs,X across pages / BEQ across a page": (
        ["LDX #1"], 0xF0FB, ["spin: LDA $02FF,X", "BEQ spin"], 0x300),
    "BIT zp / BVC": ([], 0xF100, ["spin: BIT $10", "BVC spin"], 0x10),
    "LDA / AND / CMP / BNE, longer pass": (
        [], 0xF100, ["spin: LDA $0310", "AND #$7F", "CMP $F000", "NOP", "BNE spin"], 0x310),
    # Running from internal RAM: three bytes copied to $0400.
    "JMP * in RAM": (["LDA #$4C", "STA $0400", "LDA #$00", "STA $0401", "LDA #$04", "STA $0402"],
                     0xF100, ["spin: JMP $0400"], None),
}

TOGGLE = ["LDA #$16", "STA $2001", "LDA #$1E", "STA $2001"]  # background off for 6 cycles
# About 40 cycles: from an IRQ at the end of a line to the middle of the next.
NOPS = ["NOP"] * 20
# About 3850 cycles: from the start of vertical blank into the picture.
DELAY = ["LDY #3", "dly1: LDX #0", "dly2: DEX", "BNE dly2", "DEY", "BNE dly1"]
SAVE = ["PHA", "TXA", "PHA", "TYA", "PHA"]
RESTORE = ["PLA", "TAY", "PLA", "TAX", "PLA"]

# What runs while the program waits: (board, PPUCTRL, lines after the setup
# that start it, the NMI handler, the IRQ handler). "FLAG" stands for the
# store to the wait's flag.
SCENES = {
    # Nothing but the loop: only the frame ends and the cycle count move.
    "frames only": (0, 0x00, [], [], []),
    "NMI": (0, 0x80, [], SAVE + ["INC $12", "FLAG"] + DELAY + TOGGLE + RESTORE, []),
    # MMC3: IRQ after 30 lines, counted from the sprite fetches at $1000.
    "MMC3 IRQ": (4, 0x08, ["LDA #30", "STA $C000", "STA $C001", "STA $E001", "CLI"], [],
                 ["PHA", "STA $E000", "STA $E001", "INC $12", "FLAG"] + NOPS + TOGGLE + ["PLA"]),
    # NTDEC 2722: IRQ every 4096 CPU cycles.
    "NTDEC 2722 IRQ": (40, 0x00, ["STA $A000", "CLI"], [],
                       ["PHA", "STA $8000", "STA $A000", "INC $12", "FLAG"] + TOGGLE + ["PLA"]),
    # Delta modulation: a one-byte sample at the fastest rate raises IRQ; the
    # handler plays it again.
    "DMC IRQ": (0, 0x00, ["LDA #$8F", "STA $4010", "LDA #$00", "STA $4013", "LDA #$00", "STA $4012",
                          "LDA #$10", "STA $4015", "CLI"], [],
                ["PHA", "LDA #$10", "STA $4015", "INC $12", "FLAG"] + TOGGLE + ["PLA"]),
    # A long looping sample, no IRQ: the fetches go on through the skip, and
    # the NMI handler reads the channel's status and the frame counter's flag.
    "DMC fetches, APU frame flag": (
        0, 0x80, ["LDA #$4E", "STA $4010", "LDA #$FF", "STA $4013", "LDA #$00", "STA $4012",
                  "LDA #$40", "STA $4011", "LDA #$00", "STA $4017", "LDA #$18", "STA $4015",
                  "LDA #$0F", "STA $400C", "LDA #$04", "STA $400E", "LDA #$F8", "STA $400F"],
        SAVE + ["LDA $4015", "LDX $12", "STA $0500,X", "INC $12", "FLAG"] + DELAY + TOGGLE + RESTORE, []),
}

BOARDS = {0: (32, 8), 4: (32, 32), 40: (64, 8)}  # PRG and CHR KiB


def cartridge(board, ppuctrl, start, nmi, irq, wait_setup, spin_at, loop, flag, after_loop=()):
    """A cartridge whose program runs from the last 8 KiB of PRG ($E000):
    palette, background and sprite 0 set up, rendering on, `start`, then
    the wait: `wait_setup`, `loop` at `spin_at`, then `after_loop`, and the
    flag cleared before waiting again."""
    store_flag = ["LDA #$40", f"STA ${flag:04X}"] if flag is not None else []

    def handler(lines):
        out = []
        for line in lines:
            out += store_flag if line == "FLAG" else [line]
        return out + ["RTI"]

    lines = ["reset: SEI", "LDX #$FF", "TXS", "LDA #0", "STA $2000", "STA $2001",
             "vb1: BIT $2002", "BPL vb1", "vb2: BIT $2002", "BPL vb2",
             "LDA #$3F", "STA $2006", "LDA #$00", "STA $2006",
             "LDA #$0F", "STA $2007", "LDA #$30", "STA $2007", "LDA #$16", "STA $2007", "LDA #$2A", "STA $2007",
             "LDA #$3F", "STA $2006", "LDA #$11", "STA $2006",
             "LDA #$21", "STA $2007", "LDA #$27", "STA $2007", "LDA #$14", "STA $2007",
             # Sprite 0 over the background at line 100, dot 81: a hit every frame.
             "LDA #0", "STA $2003", "LDA #99", "STA $2004", "LDA #0", "STA $2004", "STA $2004",
             "LDA #80", "STA $2004",
             "LDA #0", "STA $2005", "STA $2005",
             f"LDA #${ppuctrl:02X}", "STA $2000", "LDA #$1E", "STA $2001", *start,
             "wait:", *wait_setup, "JMP spin",
             "nmi:", *handler(nmi), "irq:", *handler(irq),
             ".org $F000", ".byte $40",
             f".org ${spin_at:04X}", *loop, *after_loop]
    if flag is not None:
        lines += ["LDA #0", f"STA ${flag:04X}", "INC $11"]
    lines += ["JMP wait"]
    code, labels = assemble("\n".join(lines), 0xE000)
    bank = bytearray(0x2000)
    bank[:len(code)] = code
    # The DMC's sample at $C000: bytes that vary, so its output does too.
    sample = bytes((i * 37 + 11) & 0xFF for i in range(0x2000))
    for where, label in ((0x1FFA, "nmi"), (0x1FFC, "reset"), (0x1FFE, "irq")):
        bank[where:where + 2] = labels[label].to_bytes(2, "little")
    prg_kib, chr_kib = BOARDS[board]
    prg = bytearray(prg_kib * 1024)
    prg[-0x4000:-0x2000] = sample
    prg[-0x2000:] = bank
    if board == 4:  # the fixed second-to-last bank at $C000 holds the sample too
        prg[:] = (sample + bank) * (len(prg) // 0x4000)
    return ines(bytes(prg), TILE * (chr_kib * 1024 // len(TILE)), mapper=board)


# Loops that read a register each pass: the read has effects (PPUSTATUS
# clears the vertical-blank flag; the APU's status clears the frame flag), so
# every pass is stepped. After the wait, the background gap marks the cycle
# it ended on. (Sprite 0 is hit at line 100 every frame.)
REGISTER_WAITS = {
    "vertical blank": ["spin: BIT $2002", "BPL spin"] + DELAY,
    "sprite 0 hit": ["spin: BIT $2002", "BVS spin", "hit: BIT $2002", "BVC hit"],
    "vertical blank then sprite 0 hit, LDA": ["spin: LDA $2002", "BPL spin", "clear: LDA $2002", "AND #$40",
                                               "BNE clear", "hit: LDA $2002", "AND #$40", "BEQ hit"],
    "APU frame flag": ["spin: LDA $4015", "AND #$40", "BEQ spin"],
}


# Loops that come back to where they began with a register, the flags or
# the stack pointer moved on: no pass is the same as the one before, so none
# may be skipped. NMI comes in at vertical blank as they run.
MOVING_LOOPS = {
    "A": (["LDA #$04"], ["spin: EOR #$03", "JMP spin"]),  # $07, $04, $07...: the flags stay
    "X": ([], ["spin: INX", "JMP spin"]),
    "Y": ([], ["spin: INY", "JMP spin"]),
    "carry": ([], ["spin: BCS set", "SEC", "JMP spin", "set: CLC", "JMP spin"]),
    "stack pointer": ([], ["spin: PLA", "JMP spin"]),
}
