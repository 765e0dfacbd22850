"""The hardware model timed for each TV system: NTSC (2C02 and 2A03, 3 PPU
dots a CPU cycle, 262 lines), PAL (2C07 and 2A07, 16 dots every 5 CPU
cycles, 312 lines, vblank from line 241) and the Dendy (3 dots a cycle,
312 lines, vblank from line 291); only NTSC drops a dot on odd frames."""
import numpy as np
import pytest

import _quarnel_testing as t
import quarnel
from nesbuild import assemble, last_bank_program, program
from roms import rom_path

# The frame in PPU dots (a full one; NTSC's odd frames are a dot short with
# rendering on), the vblank flag's line and the pre-render line.
REGIONS = {
    "ntsc": {"dots": 262 * 341, "vblank": 241, "prerender": 261},
    "pal": {"dots": 312 * 341, "vblank": 241, "prerender": 311},
    "dendy": {"dots": 312 * 341, "vblank": 291, "prerender": 311},
}
# PPU dots per CPU cycle, as a fraction.
RATIO = {"ntsc": (3, 1), "pal": (16, 5), "dendy": (3, 1)}

# A CPU waiting in JMP loops (3 cycles a pass) with rendering on; the NMI
# handler counts frames and touches no PPU register.
WAITER = """
reset:
    LDA #$00
    STA $10
wait1:
    BIT $2002
    BPL wait1
wait2:
    BIT $2002
    BPL wait2
    LDA #$1E
    STA $2001
    LDA #$80
    STA $2000
loop:
    JMP loop
nmi:
    INC $10
    RTI
"""


def waiter(make_nes, region, mask=0x1E):
    image = program(WAITER.replace("#$1E", f"#${mask:02X}"), nmi="nmi", chr=bytes(8192))
    nes = make_nes(image, accuracy="hardware", region=region)
    return nes, t.cpu(nes), t.ppu(nes)


def nmi_entries(nes, cpu, ppu, count, region):
    """The CPU cycle and PPU position at which each of the next `count` NMIs
    entered the handler (the step after which the frame counter moved)."""
    mem = nes.cpuMem()
    entries = []
    while len(entries) < count:
        # Instruction by instruction from two lines before the flag's.
        t.runUntil(nes, REGIONS[region]["vblank"] - 2, 0)
        before = mem[0x10]
        while mem[0x10] == before:
            t.step(nes)
        entries.append((cpu.cycles, ppu.scanline, ppu.cycle))
    return entries


@pytest.mark.parametrize("region, mask, frames, cycles", [
    # 29780.5 a frame on average: the odd frames are a dot short.
    ("ntsc", 0x1E, 60, 60 * 29780.5),
    # With rendering off every frame is 89342 dots: 29780.67 cycles.
    ("ntsc", 0x00, 60, 60 * 89342 / 3),
    ("pal", 0x1E, 60, 60 * 33247.5),
    ("pal", 0x00, 60, 60 * 33247.5),
    ("dendy", 0x1E, 60, 60 * 35464),
    ("dendy", 0x00, 60, 60 * 35464),
])
def test_cpu_cycles_between_nmis(make_nes, region, mask, frames, cycles):
    nes, cpu, ppu = waiter(make_nes, region, mask)
    entries = nmi_entries(nes, cpu, ppu, frames + 1, region)
    spans = [b[0] - a[0] for a, b in zip(entries, entries[1:])]
    # Each entry waits for the JMP under way: 0-2 cycles late.
    assert abs(sum(spans) - cycles) <= 2, (sum(spans) / frames, spans[:4])
    per_frame = cycles / frames
    assert all(abs(span - per_frame) <= 3 for span in spans), spans


@pytest.mark.parametrize("region", sorted(REGIONS))
def test_the_nmi_comes_at_the_regions_vblank_line_and_lasts_until_pre_render(make_nes, region):
    facts = REGIONS[region]
    nes, cpu, ppu = waiter(make_nes, region)
    (entry, line, dot), = nmi_entries(nes, cpu, ppu, 1, region)
    # The JMP under way (up to 3 cycles), the NMI sequence (7) and the
    # handler's INC (5) after the flag's dot: 15 cycles at most.
    num, den = RATIO[region]
    assert line == facts["vblank"] and 1 <= dot <= 2 + 15 * num // den, (line, dot)
    assert t.ppu(nes).nmiPending == 1
    # The flag stays up until dot 1 of the pre-render line.
    while t.ppu(nes).nmiPending:
        t.step(nes)
    assert (ppu.scanline, ppu.cycle // 20) == (facts["prerender"], 0), (ppu.scanline, ppu.cycle)
    lines = facts["prerender"] - facts["vblank"]
    expected = lines * 341 * den / num
    # The entry came up to 15 cycles after the flag, the clearing is seen
    # within the JMP after it.
    assert -4 <= expected - (cpu.cycles - entry) <= 16 + 4, (cpu.cycles - entry, expected)


@pytest.mark.parametrize("region, vblank_cycles", [
    # The vblank lasts 20 lines on NTSC and the Dendy, 70 on PAL.
    ("ntsc", 20 * 341 / 3),
    ("pal", 70 * 341 * 5 / 16),
    ("dendy", 20 * 341 / 3),
])
def test_vblank_length_in_cpu_cycles(make_nes, region, vblank_cycles):
    """The second NMI's handler polls $2002 bit 6 (sprite 0 hit) until the
    pre-render line clears it, counting 33-cycle passes in $11."""
    source = """
    reset:
        LDA #0
        STA $11
        STA $12
        STA $13
    wait1:
        BIT $2002
        BPL wait1
    wait2:
        BIT $2002
        BPL wait2
        ; Sprite 0 opaque over opaque background at the top left.
        LDA #$00
        STA $2003
        LDA #$10
        STA $2004
        LDA #$01
        STA $2004
        LDA #$00
        STA $2004
        LDA #$20
        STA $2004
        LDA #$1E
        STA $2001
        LDA #$80
        STA $2000
    loop:
        JMP loop
    nmi:
        INC $13
        LDA $13
        CMP #2
        BNE done
    poll:
        INC $11
        LDX #4
    delay:
        DEX
        BNE delay
        BIT $2002
        BVS poll
        INC $12
    done:
        RTI
    """
    # Tile 1 opaque everywhere; the nametable's tile 1 everywhere too.
    chr_data = bytes(16) + b"\xff" * 16 + bytes(8192 - 32)
    image = program(source, nmi="nmi", chr=chr_data)
    nes = make_nes(image, accuracy="hardware", region=region)
    nes.ppuMem()[0x2000:0x23C0] = 1
    for _ in range(4):
        nes.runFrame()
    mem = nes.cpuMem()
    assert mem[0x12] == 1
    # A pass: INC zp 5, LDX 2, the delay loop 4 x 5 - 1, BIT abs 4, BVS
    # taken 3; the NMI's own 7 cycles and the handler's start come first.
    passes = int(mem[0x11])
    assert abs(passes * 33 - vblank_cycles) <= 33 + 30, (passes, passes * 33, vblank_cycles)


@pytest.mark.parametrize("region, lengths", [
    # From an even frame: the odd ones are a dot short.
    ("ntsc", [262 * 341, 262 * 341 - 1] * 2),
    ("pal", [312 * 341] * 4),
    ("dendy", [312 * 341] * 4),
])
def test_only_ntsc_drops_a_dot_on_odd_frames(make_nes, region, lengths):
    nes = make_nes(program("loop: JMP loop", chr=bytes(8192)), accuracy="hardware", region=region)
    cpu, ppu = t.cpu(nes), t.ppu(nes)
    # Past the first frame's write lock, rendering on.
    while ppu.frameCount < 1:
        t.runPpuSpan(nes, 1000)
    cpu.busWrite(0x2001, 0x18)
    while (ppu.scanline, ppu.cycle) != (0, 0):
        t.runPpuSpan(nes, 1)
    assert ppu.frameCount % 2 == 0
    seen = []
    for _ in range(4):
        start, frame = ppu.totalCycles, ppu.frameCount
        t.runPpuSpan(nes, REGIONS[region]["dots"] - 2)
        while ppu.frameCount == frame:
            t.runPpuSpan(nes, 1)
        seen.append(ppu.totalCycles - start)
        assert (ppu.scanline, ppu.cycle) == (0, 0)
    assert seen == lengths


@pytest.mark.parametrize("region, clock, rate", [
    ("ntsc", 1789773, 60.0988),
    ("pal", 1662607, 50.0070),
    ("dendy", 1773448, 50.0070),
])
def test_python_sees_the_regions_clock_and_frame_rate(make_nes, region, clock, rate):
    nes = make_nes(program("loop: JMP loop"), accuracy="hardware", region=region)
    assert nes.clockSpeed == clock
    assert nes.frameRate == pytest.approx(rate, abs=1e-4)
    # A clock of the caller's own stays as given, and paces the frames.
    own = make_nes(program("loop: JMP loop"), CLOCK_SPEED=1000000, accuracy="hardware", region=region)
    assert own.clockSpeed == 1000000
    assert own.frameRate == pytest.approx(nes.frameRate * 1000000 / clock, rel=1e-9)


def test_the_standard_model_keeps_the_ntsc_clock(make_nes):
    nes = make_nes(program("loop: JMP loop"))
    assert (nes.clockSpeed, round(nes.frameRate, 4)) == (1789773, 60.0988)


@pytest.mark.parametrize("region, frames, samples", [
    # 50 or 60 frames of emulated time: a second, give or take the frame
    # rate. (PAL sampled at the NTSC clock would make 40961 in 50 frames.)
    ("pal", 50, 44100 * 50 / 50.0070),
    ("dendy", 50, 44100 * 50 / 50.0070),
    ("ntsc", 60, 44100 * 60 / 60.0988),
])
def test_sound_is_sampled_from_the_regions_cpu_clock(make_nes, region, frames, samples):
    nes = make_nes(program("loop: JMP loop"), accuracy="hardware", region=region)
    nes.runFrame()
    nes.drainAudio()
    for _ in range(frames):
        nes.runFrame()
    made = len(nes.drainAudio())
    assert abs(made - samples) <= 40, made


# PPUMASK emphasis bits 5 and 6: red and green on NTSC, swapped on PAL and
# the Dendy (bit 7 blue on all three).
@pytest.mark.parametrize("region", sorted(REGIONS))
def test_emphasis_bit_order(make_nes, region):
    source = """
    reset:
    wait1:
        BIT $2002
        BPL wait1
    wait2:
        BIT $2002
        BPL wait2
        LDA #$3F
        STA $2006
        LDA #$00
        STA $2006
        LDA #$30
        STA $2007
        LDA #$00
        STA $2006
        STA $2006
        LDA #MASK
        STA $2001
    loop:
        JMP loop
    """
    pictures = {}
    for bits in (0x20, 0x40, 0x80):
        code = source.replace("#MASK", f"#${bits | 0x08:02X}")
        nes = make_nes(program(code, chr=bytes(8192)), accuracy="hardware", region=region, name=f"e{bits}.nes")
        for _ in range(4):
            nes.runFrame()
        pictures[bits] = nes.getImg()[120, 128].astype(int)
    # The one component an emphasis bit leaves undarkened is its colour.
    brightest = {bits: int(np.argmax(rgb)) for bits, rgb in pictures.items()}
    red, green, blue = 0, 1, 2
    expected = {0x20: red, 0x40: green, 0x80: blue} if region == "ntsc" else {0x20: green, 0x40: red, 0x80: blue}
    assert brightest == expected, pictures


def picture_rows(img):
    """Rows of the picture as runs of bright pixels: {y: [(x0, x1), ...]}."""
    bright = img.astype(int).sum(axis=2) > 384
    rows = {}
    for y in range(img.shape[0]):
        xs = np.flatnonzero(bright[y])
        if len(xs) == 0:
            continue
        runs, start = [], xs[0]
        for a, b in zip(xs, xs[1:]):
            if b != a + 1:
                runs.append((int(start), int(a)))
                start = b
        runs.append((int(start), int(xs[-1])))
        rows[y] = runs
    return rows


def nmi_sync_edges(nes, frames):
    """The left edges of the upper reference line, the manually drawn line
    and the lower reference line in each of `frames` frames: the demo draws
    them at lines 119, 121 and 123 (sprites at Y 118 and 122, the timed
    greyscale write between them)."""
    edges = []
    for _ in range(frames):
        nes.runFrame()
        rows = picture_rows(nes.getImg())
        edges.append(tuple(rows[y][0][0] if y in rows else None for y in (119, 121, 123)))
    return edges


def test_nmi_sync_demo_pal_draws_its_line_between_the_references(workdir):
    """ppu/nmi_sync/demo_pal.nes on a PAL console: the manually drawn line's
    left edge lies between the upper reference (farthest left it may be)
    and the lower one (farthest right), and stays there."""
    nes = quarnel.NES(str(rom_path("ppu/nmi_sync/demo_pal.nes")), quiet=True, save_dir=str(workdir),
                      accuracy="hardware", region="pal")
    for _ in range(30):
        nes.runFrame()
    edges = nmi_sync_edges(nes, 20)
    for upper, middle, lower in edges:
        assert upper is not None and lower is not None and middle is not None, edges
        assert upper < lower
        assert upper <= middle <= lower, edges


def ntsc_demo_edges(workdir):
    nes = quarnel.NES(str(rom_path("ppu/nmi_sync/demo_ntsc.nes")), quiet=True, save_dir=str(workdir),
                      accuracy="hardware")
    for _ in range(30):
        nes.runFrame()
    return nmi_sync_edges(nes, 20)


@pytest.mark.xfail(strict=True, reason="the timed $2001 greyscale write shows 2 dots late on NTSC: the drawn "
                                       "line starts at x 82/83 (flashing), the references at 80")
def test_nmi_sync_demo_ntsc_lines_up_on_ntsc(workdir):
    """ppu/nmi_sync/demo_ntsc.nes on NTSC: the drawn line starts where both
    reference lines do, its first pixel flashing."""
    for upper, middle, lower in ntsc_demo_edges(workdir):
        assert upper == lower
        assert middle in (upper, upper + 1)


def test_nmi_sync_demo_ntsc_picture_is_pinned(workdir):
    """The NTSC demo's picture as the NTSC hardware model draws it, which
    the other regions' timing must leave alone: references at 80, the
    drawn line's edge flashing between 82 and 83 frame by frame."""
    assert ntsc_demo_edges(workdir) == [(80, 82, 80), (80, 83, 80)] * 10


def test_nmi_sync_demo_pal_on_an_ntsc_console_misses_its_place(workdir):
    """The PAL demo's timed write, on NTSC timing, lands nowhere near the
    references: the check above can tell the regions apart."""
    nes = quarnel.NES(str(rom_path("ppu/nmi_sync/demo_pal.nes")), quiet=True, save_dir=str(workdir),
                      accuracy="hardware")
    for _ in range(30):
        nes.runFrame()
    edges = nmi_sync_edges(nes, 5)
    assert not all(m is not None and u is not None and u <= m <= lo for u, m, lo in edges), edges


# A board clocked by the CPU (the FME-7's IRQ counter, down one a CPU
# cycle) counts the same cycles in every region, though PAL's cycles are
# 3.2 dots long.
FME7_COUNTDOWN = """
reset:
    SEI
    LDA #$0E
    STA $8000
    LDA #<{count}
    STA $A000
    LDA #$0F
    STA $8000
    LDA #>{count}
    STA $A000
    LDA #$0D
    STA $8000
    CLI
    LDA #$81
    STA $A000
go:
    JMP go
irq:
    INC $10
    LDA #$00
    STA $A000
    RTI
"""


@pytest.mark.parametrize("region", sorted(REGIONS))
def test_a_cpu_clocked_board_counter_counts_cpu_cycles_in_every_region(make_nes, region):
    count = 20000
    image = last_bank_program(FME7_COUNTDOWN.format(count=count), prg_size=0x8000, mapper=69,
                              chr=bytes(8192))
    nes = make_nes(image, accuracy="hardware", region=region)
    cpu, mem = t.cpu(nes), nes.cpuMem()
    _, labels = assemble(FME7_COUNTDOWN.format(count=count), 0xE000)
    while cpu.PC != labels["go"]:
        t.step(nes)
    started = cpu.cycles  # the enabling write was this instruction's last cycle
    while mem[0x10] == 0:
        t.step(nes)
        assert cpu.cycles - started < 2 * count
    # The wrap after count + 1 cycles; the IRQ then waits for the JMP under
    # way, takes 7 cycles, and the handler's INC 5.
    assert count + 1 <= cpu.cycles - started <= count + 1 + 3 + 7 + 5 + 2, cpu.cycles - started
