"""Speed of the emulator: CPU instructions per second and whole frames per
second (with ns per PPU dot) for several kinds of cartridge: rendering on with
many sprites, rendering off, MMC3 scanline IRQs, NTDEC 2722 and FME-7
cycle-counter IRQs, MMC2 latches switching the pattern memory twice a line,
MMC5 with extended attributes and its scanline IRQ,
all channels sounding.

    python3 benchmarks/bench.py [--instructions N] [--frames N] [--runs N] [--accuracy hardware]

With --accuracy hardware the consoles run the hardware model (every CPU bus
cycle); the CPU-alone line, which steps the standard interpreter, is left
out.
"""
import argparse
import os
import pathlib
import sys
import tempfile
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tests"))

import _quarnel_testing as t
import quarnel
from nesbuild import last_bank_program, program
from ppu_scene import Scene
from roms import quiet
from test_boards_latch import latch_cartridge

# A busy loop of everyday instructions: loads, stores, arithmetic, indexed
# and indirect addressing, a subroutine call and branches.
CPU_LOOP = """
start:
    LDX #0
loop:
    LDA table,X
    STA $0300,X
    ADC $10
    STA $10
    LDY #3
inner:
    DEY
    BNE inner
    LDA ($20),Y
    EOR #$5A
    JSR sub
    INX
    BNE loop
    JMP start
sub:
    ROL $11
    RTS
table:
    .byte 1, 2, 3, 4, 5, 6, 7, 8
"""


# The model the consoles run (--accuracy), unless a caller names one.
ACCURACY = "standard"


def build_from(path, **keywords):
    return quiet(lambda: quarnel.NES(path, **{"accuracy": ACCURACY, **keywords}))


def build(source, **cartridge):
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "bench.nes")
        with open(path, "wb") as f:
            f.write(program(source, **cartridge))
        return build_from(path)


def bench_instructions(count):
    nes = build(CPU_LOOP)
    t.runInstructions(nes, 100_000)  # warm up
    start = time.perf_counter()
    t.runInstructions(nes, count)
    elapsed = time.perf_counter() - start
    return count / elapsed, elapsed


# The main loop of the IRQ cartridges: loads and stores, indexed.
BUSY_LOOP = """\
    INC $10
    LDA $10
    AND #$0F
    TAX
    LDA $0300,X
    STA $0310,X"""


def irq_program(setup, acknowledge, subroutines="", loop=BUSY_LOOP):
    """The skeleton of the IRQ cartridges: `setup` (PPUMASK among it) with
    interrupts masked, then `loop` forever; the IRQ handler keeps A around
    `acknowledge`; `subroutines` after it. The APU's frame IRQ, on from
    power-on, is inhibited first: the handlers acknowledge only their board,
    and on a console that raises the frame IRQ its line would stay up and
    take the CPU from one handler to the next."""
    return f"""
reset:
    SEI
    LDX #$FF
    TXS
    LDA #$40
    STA $4017
{setup}
    CLI
loop:
{loop}
    JMP loop
irq:
    PHA
{acknowledge}
    PLA
    RTI
{subroutines}"""


def pattern_chr(size=8192):
    """CHR bytes with a busy pattern in every tile."""
    return bytes(((i * 73) ^ (i >> 3)) & 0xFF for i in range(size))


def board_cartridge(source, mapper, chr_size=8192):
    """`source` in the last bank of 64 KiB of PRG on board `mapper`."""
    return last_bank_program(source, prg_size=64 * 1024, mapper=mapper, chr=pattern_chr(chr_size))


# MMC3 raising IRQ every 8 lines while the background and sprites are drawn;
# the handler acknowledges and re-enables it.
MMC3_IRQ = irq_program("""\
    LDA #$1E
    STA $2001
    LDA #7
    STA $C000
    STA $C001
    STA $E001""", """\
    STA $E000
    STA $E001""")


# NTDEC 2722 (mapper 40) raising IRQ every 4096 CPU cycles while the
# background and sprites are drawn (or with rendering off: mask 0); the
# handler acknowledges by stopping and restarting the counter. The code sits
# in the fixed bank at $E000.
NTDEC_IRQ = irq_program("""\
    LDA #{mask}
    STA $2001
    STA $A000""", """\
    STA $8000
    STA $A000""")


def ntdec_cartridge(mask=0x1E):
    return board_cartridge(NTDEC_IRQ.replace("{mask}", f"${mask:02X}"), 40)


# Sunsoft FME-7 (mapper 69) raising IRQ about every 4096 CPU cycles from its
# cycle counter while the background and sprites are drawn; the handler
# stops the counter (which acknowledges), reloads it with $1000 and starts it.
FME7_IRQ = irq_program("""\
    LDA #$1E
    STA $2001
    JSR reload""", """\
    JSR reload""", """\
reload:
    LDA #$0D
    STA $8000
    LDA #$00
    STA $A000
    LDA #$0E
    STA $8000
    LDA #$00
    STA $A000
    LDA #$0F
    STA $8000
    LDA #$10
    STA $A000
    LDA #$0D
    STA $8000
    LDA #$81
    STA $A000
    RTS
""")


# The Sunsoft 5B (mapper 69) playing two tones, the noise and the envelope,
# the FME-7's IRQ every 4096 cycles as above.
SUNSOFT_5B = FME7_IRQ.replace("""    JSR reload
    CLI""", """    LDX #0
sound:
    STX $C000
    LDA sound_registers,X
    STA $E000
    INX
    CPX #14
    BNE sound
    JSR reload
    CLI""") + """
sound_registers:
    .byte $3A, $01, $9C, $00, $11, $00, $07, $2C, $0D, $10, $06, $40, $00, $0E
"""


# VRC6 with both pulses and the sawtooth playing, the pulse periods
# changed every pass of the loop, and its IRQ counter in cycle mode raising
# IRQ every 256 cycles.
VRC6_SOUND = """
reset:
    SEI
    LDX #$FF
    TXS
    LDA #$1E
    STA $2001
    LDA #$00
    STA $9003
    LDA #$3F
    STA $9000
    LDA #$83
    STA $9002
    LDA #$8A
    STA $A000
    LDA #$82
    STA $A002
    LDA #$1C
    STA $B000
    LDA #$40
    STA $B001
    LDA #$81
    STA $B002
    LDA #$00
    STA $F000
    LDA #$07
    STA $F001
    CLI
loop:
    INC $10
    LDA $10
    STA $9001
    EOR #$FF
    STA $A001
    LDX #40
wait:
    DEX
    BNE wait
    JMP loop
irq:
    STA $F002
    RTI
"""


def vrc6_cartridge():
    return board_cartridge(VRC6_SOUND, 24)


def fme7_cartridge():
    return board_cartridge(FME7_IRQ, 69)


def sunsoft_5b_cartridge():
    return board_cartridge(SUNSOFT_5B, 69)


# Namco 163 (mapper 19) with all eight wavetable channels playing one
# 32-sample wave in its internal RAM, the CPU-cycle counter raising IRQ
# every 4096 cycles and the handler reloading it.
N163_SOUND = irq_program("""\
    LDA #$1E
    STA $2001
    LDA #$00
    STA $E000
    LDA #$80
    STA $F800
    LDX #0
wave:
    TXA
    ASL A
    EOR #$37
    STA $4800
    INX
    CPX #16
    BNE wave
    LDA #$C0
    STA $F800
    LDX #0
channels:
    TXA
    STA $4800
    LDA #$10
    STA $4800
    TXA
    STA $4800
    LDA #$00
    STA $4800
    LDA #$E0
    STA $4800
    STA $4800
    LDA #$00
    STA $4800
    LDA #$7C
    STA $4800
    INX
    CPX #8
    BNE channels
    JSR reload""", """\
    JSR reload""", """\
reload:
    LDA #$FF
    STA $5000
    LDA #$EF
    STA $5800
    RTS
nmi:
    RTI
""", loop="    INC $10")


def n163_cartridge():
    return board_cartridge(N163_SOUND, 19)


def mmc2_cartridge():
    """Every row of tiles holds $FD and $FE in the middle: the $1000 half's
    latch switches the pattern memory twice on every line."""
    return latch_cartridge(9, 1)[0]


# Tengen RAMBO-1 (mapper 64) in CPU-cycle mode: a clock every fourth cycle,
# latch 254 loaded as 255 after the $C001 write, so IRQ about every 1024
# CPU cycles; the handler acknowledges and reloads.
RAMBO_IRQ = irq_program("""\
    LDA #$1E
    STA $2001
    LDA #$FE
    STA $C000
    JSR reload""", """\
    JSR reload""", """\
reload:
    STA $E000
    LDA #$01
    STA $C001
    STA $E001
    RTS
""")


def rambo_cartridge():
    return board_cartridge(RAMBO_IRQ, 64)


# Nintendo MMC5 (mapper 5) with extended attributes (every background tile
# fetched through the board), 8x16 sprites from their own CHR set, the
# scanline IRQ at line 120 every frame; the handler acknowledges through
# the status read and switches a CHR bank of each set.
MMC5_IRQ = irq_program("""\
    LDA #3
    STA $5100
    STA $5101
    LDA #$44
    STA $5105
    LDA #1
    STA $5104
    LDA #120
    STA $5203
    LDA #$80
    STA $5204
    LDA #$20
    STA $2000
    LDA #$1E
    STA $2001""", """\
    LDA $5204
    INC $11
    LDA $11
    STA $5120
    STA $5128""")


def mmc5_cartridge():
    return board_cartridge(MMC5_IRQ, 5, chr_size=64 * 1024)


def rendering_scene(mask=0x1E):
    """Background on, 64 sprites spread so that every line has several, an
    NMI-free busy loop: the frame cost is the PPU's."""
    scene = Scene()
    scene.mask = mask
    scene.write(0x3F00, bytes(range(0x01, 0x21)))
    scene.write(0x2000, bytes((i * 5) % 7 for i in range(960)) + bytes(range(64)))
    for i in range(64):
        scene.sprite(i, (i * 29) % 224, i % 7, i & 0xC3, (i * 37) % 248)
    return scene.cartridge(pattern_chr())


# Every channel sounding: pulses with sweeps, triangle, noise, a looping DMC sample.
SOUND = [(0x4015, 0x1F), (0x4000, 0xBF), (0x4001, 0x9A), (0x4002, 0xFD), (0x4003, 0x08),
         (0x4004, 0x7F), (0x4006, 0x1A), (0x4007, 0x09), (0x4008, 0xFF), (0x400A, 0x80), (0x400B, 0x08),
         (0x400C, 0x3F), (0x400E, 0x04), (0x400F, 0x08), (0x4010, 0x4F), (0x4012, 0x00), (0x4013, 0x20),
         (0x4015, 0x1F)]


def best_of(runs, measure):
    """The fastest of several runs: the least disturbed by the rest of the machine."""
    results = [measure() for _ in range(runs)]
    return max(results, key=lambda result: result[0])


def bench_frames(count, sound=False, image=None):
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "scene.nes")
        with open(path, "wb") as f:
            f.write(image if image is not None else rendering_scene())
        nes = build_from(path)
    for _ in range(30):
        nes.runFrame()  # setup done, sprites on every line
    if sound:
        for address, value in SOUND:
            t.cpu(nes).busWrite(address, value)
    start = time.perf_counter()
    for _ in range(count):
        nes.runFrame()
    elapsed = time.perf_counter() - start
    return count / elapsed, elapsed


# The board rows: each a cartridge kind that adds work to the hot path, by
# the name --only takes.
BOARD_ROWS = {
    "ntdec": ("NTDEC 2722 raising IRQ every 4096 cycles", lambda: ntdec_cartridge()),
    "fme7": ("FME-7 raising IRQ every 4096 cycles from its cycle counter", lambda: fme7_cartridge()),
    "mmc5": ("MMC5 with extended attributes and a scanline IRQ every frame", lambda: mmc5_cartridge()),
    "mmc2": ("MMC2 switching latches twice a line", lambda: mmc2_cartridge()),
    "rambo": ("RAMBO-1 raising IRQ every 1024 cycles from its cycle counter", lambda: rambo_cartridge()),
    "vrc6": ("VRC6 playing its pulses and sawtooth, IRQ every 256 cycles", lambda: vrc6_cartridge()),
    "5b": ("Sunsoft 5B playing two tones, noise and envelope, IRQ every 4096 cycles", lambda: sunsoft_5b_cartridge()),
    "n163": ("Namco 163 playing eight wavetable channels, IRQ every 4096 cycles", lambda: n163_cartridge()),
}


def board_row(name, args):
    what, image = BOARD_ROWS[name]
    fps, elapsed = best_of(args.runs, lambda: bench_frames(args.frames, image=image()))
    print(f"{what}: {fps:.0f} frames/s = {1e9 / (fps * 89342):.1f} ns per PPU dot")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--instructions", type=int, default=20_000_000)
    parser.add_argument("--frames", type=int, default=1000)
    parser.add_argument("--runs", type=int, default=3, help="report the best of this many runs")
    parser.add_argument("--only", choices=sorted(BOARD_ROWS), help="time only this kind of cartridge")
    parser.add_argument("--accuracy", choices=["standard", "hardware"], default="standard",
                        help="the model the consoles run")
    args = parser.parse_args()
    global ACCURACY
    ACCURACY = args.accuracy
    if args.only:
        board_row(args.only, args)
        return
    if ACCURACY == "standard":
        rate, elapsed = best_of(args.runs, lambda: bench_instructions(args.instructions))
        print(f"CPU alone: {args.instructions} instructions in {elapsed:.2f} s = {rate / 1e6:.1f} M instructions/s")
    fps, elapsed = best_of(args.runs, lambda: bench_frames(args.frames))
    print(f"Whole frames, background and 64 sprites: {args.frames} frames in {elapsed:.2f} s = {fps:.0f} frames/s "
          f"= {1e9 / (fps * 89342):.1f} ns per PPU dot (CPU and APU included)")
    loud, elapsed = best_of(args.runs, lambda: bench_frames(args.frames, sound=True))
    print(f"The same with all five channels sounding: {loud:.0f} frames/s ({100 * loud / fps:.0f}% of silent)")
    dark, elapsed = best_of(args.runs, lambda: bench_frames(args.frames, image=rendering_scene(mask=0)))
    print(f"The same scene with rendering off: {dark:.0f} frames/s = {1e9 / (dark * 89342):.1f} ns per PPU dot")
    mmc3 = program(MMC3_IRQ, origin=0xC000, size=0x4000, irq="irq", mapper=4, chr=pattern_chr())
    irq, elapsed = best_of(args.runs, lambda: bench_frames(args.frames, image=mmc3))
    print(f"MMC3 raising IRQ every 8 lines: {irq:.0f} frames/s = {1e9 / (irq * 89342):.1f} ns per PPU dot")
    for name in BOARD_ROWS:
        board_row(name, args)


if __name__ == "__main__":
    main()
