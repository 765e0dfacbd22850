"""What every board's tests build and check alike: cartridges with their
program in the last bank, snapshots replayed, slot files round-tripped, bank
sweeps and IRQs timed to the cycle."""
import _quarnel_testing as t
from nesbuild import assemble, blob, ines

KIB = 1024


def board_cartridge(source, mapper, submapper=None, prg_kib=512, chr_kib=256, vertical=False, seed=11,
                    origin=0xE000, irq="irq"):
    """`source` assembled at `origin` in the last PRG bytes, the vectors at
    its labels nmi, reset and `irq` (reset for one it lacks), PRG and CHR
    random from `seed`; an NES 2.0 header with 8 KiB of PRG-RAM when
    `submapper`. Returns the image, the PRG and the CHR."""
    code, labels = assemble(source, origin)
    prg = bytearray(blob(prg_kib * KIB, seed))
    at = len(prg) - (0x10000 - origin)
    prg[at:at + len(code)] = code
    for vector, label in ((0xFFFA, "nmi"), (0xFFFC, "reset"), (0xFFFE, irq)):
        where = len(prg) - 0x10000 + vector
        prg[where:where + 2] = labels.get(label, labels["reset"]).to_bytes(2, "little")
    chr = blob(chr_kib * KIB, seed + 1)
    nes2 = None if submapper is None else bytes([submapper << 4, 0, 0x07, 0, 0, 0, 0, 0])
    return ines(bytes(prg), chr, mapper=mapper, vertical=vertical, nes2=nes2), bytes(prg), chr


def program(body, irq=("RTI",), after=()):
    """`body` after the usual start (stack set, NMI and rendering off), then
    a loop forever; an NMI handler that returns, the IRQ handler `irq`, and
    `after` (subroutines, data)."""
    return "\n".join(["reset:", "SEI", "LDX #$FF", "TXS", "LDA #0", "STA $2000", "STA $2001"] + list(body)
                     + ["done: JMP done", "nmi: RTI", "irq:"] + list(irq) + list(after))


def run(make_nes, image, frames=600, name="game.nes"):
    """A console of `image` after `frames` frames."""
    nes = make_nes(image, name)
    for _ in range(frames):
        nes.runFrame()
    return nes


def frame_of(nes):
    """What a frame leaves to compare: picture, CPU memory and PPU memory."""
    return nes.getImg().tobytes(), bytes(nes.cpuMem()), bytes(nes.ppuMem())


def mid_frame(nes):
    """One frame and then to line 120, dot 200."""
    nes.runFrame()
    t.runUntil(nes, 120, 200)


def after_steps(frames, steps):
    """`frames` whole frames and then `steps` single instructions."""
    def advance(nes):
        for _ in range(frames):
            nes.runFrame()
        for _ in range(steps):
            t.step(nes)
    return advance


def run_frames(nes, frames):
    """Runs `frames` frames; what each left."""
    left = []
    for _ in range(frames):
        nes.runFrame()
        left.append(frame_of(nes))
    return left


def replay_after_restore(make_nes, image, advance=mid_frame, frames=4):
    """A console of `image` brought to a point by `advance` takes a snapshot
    there and runs `frames` frames; a second console that ran two frames of
    its own restores the snapshot and runs as many. Returns what each frame
    of the first and of the second left (picture, memories), each list ending
    with the snapshot taken after them (its header left out), for the caller
    to compare."""
    a = make_nes(image, "a.nes")
    advance(a)
    snap = a.snapshot()
    expected = run_frames(a, frames)
    b = make_nes(image, "b.nes")
    for _ in range(2):
        b.runFrame()
    b.restore(snap)
    got = run_frames(b, frames)
    return expected + [a.snapshot()[16:]], got + [b.snapshot()[16:]]


def board_fields(nes, leave_out=()):
    """The board's fields by name ("chip.field"), those in `leave_out` left out."""
    board = t.rom(nes).mapper
    return {name: getattr(board, name.split(".", 1)[1]) for name in board.fields if name not in leave_out}


def slot_state(nes, leave_out=()):
    """What a slot file brings back: CPU and PPU memory, the board's block,
    the mirroring and the board's fields (but those in `leave_out`)."""
    return (bytes(nes.cpuMem()), bytes(nes.ppuMem()), t.writeStateBlock(nes), t.ppu(nes).mirroring,
            board_fields(nes, leave_out))


def slot_round_trip(nes, workdir, steps=0, leave_out=(), scramble_mirroring=True):
    """Runs 8 frames and `steps` instructions and saves slot 2; runs 5 frames
    more, which must change CPU memory, sets the other mirroring when
    `scramble_mirroring` (the board's registers must bring it back), and
    loads the slot. Returns the state saved and the state loaded
    (slot_state) for the caller to compare."""
    nes.setSaveDir(str(workdir))
    for _ in range(8):
        nes.runFrame()
    for _ in range(steps):
        t.step(nes)
    nes.saveState(2)
    saved = slot_state(nes, leave_out)
    for _ in range(5):
        nes.runFrame()
    assert bytes(nes.cpuMem()) != saved[0], "5 frames left CPU memory as it was"
    if scramble_mirroring:
        t.ppu(nes).mirroring = 2 if saved[3] != 2 else 0
    assert nes.loadState(2) is True
    return saved, slot_state(nes, leave_out)


def plays_on_from_the_cpu_cycle(nes, levels):
    """After a load the sound chip goes on from the console's cycle (a slot
    keeps no clock of its own) and plays: more than `levels` levels in the
    next frame."""
    board = t.rom(nes).mapper
    assert board.soundCycle == t.cpu(nes).cycles % 2**32
    nes.drainAudio()
    nes.runFrame()
    assert len(set(nes.drainAudio())) > levels


# The bank-sweep cartridges (the discrete, regional and latch boards' tests):
# their program sits at CODE at the end of every 16 KiB bank, walks the
# board's registers, copies what each window then shows to RESULTS on, in
# order, and counts its passes at PASSES.
RESULTS = 0x0300
PASSES = 0x02FF
CODE = 0xF000


def sweep_source(steps, prg_probes, chr_probes):
    """The sweep's program: each step's register writes, then a read of each
    of `prg_probes` and (unless the step's CHR banks are None) of each of
    `chr_probes` through PPUDATA, stored from RESULTS on in order; then
    round again, counting the passes at PASSES."""
    lines = ["reset: SEI", "LDX #$FF", "TXS", "start:"]
    out = RESULTS
    for writes, _, chr_banks in steps:
        for address, value in writes:
            lines += [f"LDA #${value:02X}", f"STA ${address:04X}"]
        for address in prg_probes:
            lines += [f"LDA ${address:04X}", f"STA ${out:04X}"]
            out += 1
        if chr_banks is not None:
            for address in chr_probes:
                # $2002 first: the address latch's toggle is not in a slot file.
                lines += ["BIT $2002", f"LDA #${address >> 8:02X}", "STA $2006",
                          f"LDA #${address & 0xFF:02X}", "STA $2006", "LDA $2007", "LDA $2007", f"STA ${out:04X}"]
                out += 1
    lines += [f"INC ${PASSES:04X}", "JMP start", "nmi: irq: RTI"]
    return "\n".join(lines)


def sweep_image(source, prg, chr, mapper, submapper=None):
    """`source` at CODE in the last 4 KiB of every 16 KiB bank of `prg`
    (written in place) with the vectors, so no bank switch pulls it away;
    an NES 2.0 header with `submapper` when given."""
    code, labels = assemble(source, CODE)
    assert len(code) < 0xFFFA - CODE, "program too long"
    for end in range(0x4000, len(prg) + 1, 0x4000):
        prg[end - 0x1000:end - 0x1000 + len(code)] = code
        for where, label in ((end - 6, "nmi"), (end - 4, "reset"), (end - 2, "irq")):
            prg[where:where + 2] = labels[label].to_bytes(2, "little")
    image = bytearray(ines(bytes(prg), chr, mapper=mapper))
    if submapper is not None:
        image[7] |= 0x08  # NES 2.0
        image[8] = submapper << 4
    return bytes(image)


def results(nes, case):
    """What the sweep copied, as long as `case.expected()`."""
    return bytes(nes.cpuMem()[RESULTS:RESULTS + len(case.expected())])


def sweep(make_nes, case, frames):
    """A console of the case's cartridge after `frames` frames."""
    nes = make_nes(case.image())
    for _ in range(frames):
        nes.runFrame()
    return nes


def sweep_slot_round_trip(make_nes, case):
    """Saves slot 1 just past the first step's register writes, runs 3
    frames, loads the slot: the state saved, the state loaded (memories,
    block and mirroring), and what the sweep copied 2 frames later."""
    nes = sweep(make_nes, case, 1)
    t.runUntil(nes, 100, 0)
    cpu = t.cpu(nes)
    while cpu.PC < CODE + 40:  # past the first step's register writes
        t.step(nes)
    nes.saveState(1)
    saved = (bytes(nes.cpuMem()), bytes(nes.ppuMem()), t.writeStateBlock(nes), t.ppu(nes).mirroring)
    for _ in range(3):
        nes.runFrame()
    assert nes.loadState(1) is True
    loaded = (bytes(nes.cpuMem()), bytes(nes.ppuMem()), t.writeStateBlock(nes), t.ppu(nes).mirroring)
    for _ in range(2):
        nes.runFrame()
    return saved, loaded, results(nes, case)


def step_to_irq(nes, start, limit=200_000):
    """Steps to the instruction at address `start`, then one instruction at
    a time until the step that raised IRQ: the CPU cycle that instruction
    began at, and the dots before and after that step (the IRQ came in the
    range (before, after])."""
    cpu, ppu = t.cpu(nes), t.ppu(nes)
    while cpu.PC != start:
        t.step(nes)
    begin = cpu.cycles
    before = ppu.totalCycles
    while not cpu.irqPending:
        before = ppu.totalCycles
        t.step(nes)
        assert cpu.cycles - begin < limit, "no IRQ"
    return begin, before, ppu.totalCycles
