"""A seeded mutational fuzz run of the quarnel module.

Six targets, each fed from a seeded random generator so that any case can
be replayed by its number:

- ines:    cartridge images: header flags, NES 2.0 sizes, trainers, mapper
           numbers, tiny and truncated PRG/CHR, and random PRG code that
           pokes every PPU, APU, joypad and mapper register;
- slots:   save-state slot files of every mapper with mutated registers, PC,
           memory, bank numbers and mapper blocks, loaded and run;
- snapshots: in-memory snapshots of every mapper: full ones (version 1) with
           CPU, PPU and APU fields set, by the records' own listing, to the
           edges of their ranges, just past them or anywhere, and compact ones
           (version 2) with bytes changed, cut or stretched anywhere, and
           page runs' tags, counts and ROM pages changed; restored and run;
- threads: random sequences of start/stop/setPaused/runFrame/saveState/
           loadState/perFrame/setController from several Python threads, with
           frame callbacks that raise, stop, save, load or drop the console;
- races:   two consoles stepped on threads of their own (runFrame or the run
           thread), each frame callback calling into the other, while a third
           thread snapshots, restores, resets, loads and swaps joypads: no
           crash, no hang, and every snapshot taken restores;
- gym:     the Gymnasium environment over random cartridges, with actions,
           frame skips, observations and reset options of every type.

A case passes when it ends within its time limit with nothing but the
documented exceptions (ValueError, TypeError, OSError, RuntimeError). A crash
ends the process; a case over its time limit ends it with a traceback of
every thread (faulthandler). Built with the sanitizers, any memory error or
undefined behaviour ends it as well.

    python fuzz/run.py --seconds 90            # all targets, time split evenly
    python fuzz/run.py --target slots --seed 7 --seconds 600
    python fuzz/run.py --target ines --seed 7 --case 1234     # replay one case
"""
from __future__ import annotations

import argparse
import faulthandler
import gc
import os
import random
import sys
import tempfile
import threading
import time
import warnings

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))

import _quarnel_testing as t
import quarnel
from nesbuild import assemble, ines, program

EXPECTED = (ValueError, TypeError, OSError, RuntimeError)
MAPPERS = tuple(sorted(quarnel.MAPPERS))  # every supported board, from the registry
CASE_LIMIT = 60  # seconds a single case may take before it counts as a hang


class Image:
    """A file object for NES(rom_file=...): no file on disk per case."""

    def __init__(self, data: bytes):
        self.name = "fuzz.nes"
        self._data = data

    def read(self):
        return self._data


# --- ines ---------------------------------------------------------------------

REGISTERS = [0x2000 + i for i in range(8)] + [0x4000 + i for i in range(0x18)] + [0x4014]
MAPPER_PORTS = [0x6000, 0x7FFF, 0x8000, 0x8001, 0x9FFF, 0xA000, 0xA001, 0xBFFF, 0xC000, 0xC001,
                0xDFFF, 0xE000, 0xE001, 0xFFFF]


def random_code(rng: random.Random) -> bytes:
    """A burst of stores to registers and mapper ports, reads of the status
    and joypad ports, and random bytes, ending in a jump back to the start."""
    lines = []
    for _ in range(rng.randint(5, 80)):
        kind = rng.random()
        if kind < 0.5:
            address = rng.choice(REGISTERS + MAPPER_PORTS + [rng.randrange(0x10000)])
            lines.append(f"LDA #${rng.randrange(256):02X}")
            lines.append(f"STA ${address:04X}")
        elif kind < 0.7:
            lines.append(f"LDA ${rng.choice([0x2002, 0x2004, 0x2007, 0x4015, 0x4016, 0x4017]):04X}")
        elif kind < 0.8:
            lines.append(f"LDX #${rng.randrange(256):02X}")
            lines.append(f"STA ${rng.choice(REGISTERS + MAPPER_PORTS):04X},X")
        elif kind < 0.9:
            lines.append(".byte " + ",".join(str(rng.randrange(256)) for _ in range(rng.randint(1, 4))))
        else:
            lines.append("CLI" if rng.random() < 0.5 else "SEI")
    lines.append("JMP start")
    return assemble("start:\n" + "\n".join(lines), 0x8000)[0]


def random_image(rng: random.Random) -> bytes:
    mapper = rng.choice(MAPPERS) if rng.random() < 0.8 else rng.randrange(256)
    code = random_code(rng)
    prg_units = rng.choice([0, 1, 1, 2, 2, 4, 8])
    chr_units = rng.choice([0, 0, 1, 2, 4])
    prg = bytearray(max(prg_units, 1) * 16384)
    prg[:len(code)] = code[:len(prg)]
    prg[-4:-2] = (0x8000).to_bytes(2, "little")  # reset
    prg[-2:] = (0x8000).to_bytes(2, "little")    # IRQ/BRK
    prg[-6:-4] = (0x8000).to_bytes(2, "little")  # NMI
    chr = bytes(rng.randrange(256) for _ in range(64)) * (chr_units * 128)
    flags6 = rng.randrange(16) & ~0x04  # mirroring, battery, four-screen
    trainer = bytes(rng.randrange(256) for _ in range(512)) if rng.random() < 0.2 else None
    image = bytearray(ines(bytes(prg), chr, prg_units=prg_units, chr_units=chr_units, mapper=mapper,
                           flags6=flags6, trainer=trainer))
    mutation = rng.random()
    if mutation < 0.2:  # NES 2.0 with high size nibbles or the exponent form
        image[7] = (image[7] & 0xF3) | 0x08
        image[9] = rng.choice([0x00, 0x01, 0x10, 0x0F, 0xF0, 0xFF, rng.randrange(256)])
        image[4] = rng.choice([image[4], rng.randrange(256)])
    elif mutation < 0.4:  # truncated
        del image[rng.randrange(16, len(image) + 1):]
    elif mutation < 0.55:  # header bytes flipped
        for _ in range(rng.randint(1, 4)):
            image[rng.randrange(4, 16)] = rng.randrange(256)
    elif mutation < 0.65:  # tiny
        del image[rng.randrange(0, 40):]
    elif mutation < 0.75:  # random bytes anywhere
        for _ in range(rng.randint(1, 50)):
            image[rng.randrange(len(image))] = rng.randrange(256)
    return bytes(image)


def case_ines(rng: random.Random, folder: str) -> None:
    try:
        nes = quarnel.NES(Image(random_image(rng)), 0)
    except EXPECTED:
        return
    nes.setSaveDir(folder)
    cpu = t.cpu(nes)
    for _ in range(rng.randint(1, 4)):
        for _ in range(rng.randint(100, 5000)):
            t.step(nes)
        cpu.busWrite(rng.choice(REGISTERS + MAPPER_PORTS), rng.randrange(256))
    nes.saveState(0)
    nes.loadState(0)
    t.readStateBlock(nes, bytes(rng.randrange(256) for _ in range(256)))
    for _ in range(rng.randint(100, 3000)):
        t.step(nes)


# --- slots --------------------------------------------------------------------

SIZE = 82189
BLOCK = 81933
_bases: dict[int, bytes] = {}


def base_slot(mapper: int, folder: str) -> bytes:
    """A genuine slot file of a console with this mapper, made once."""
    if mapper not in _bases:
        image = program("loop: INC $10\nLDA $10\nSTA $8000\nJMP loop", mapper=mapper,
                        chr=bytes(32768) if mapper in (1, 3, 4) else b"", size=0x8000)
        nes = quarnel.NES(Image(image))
        nes.setSaveDir(folder)
        for _ in range(3000):
            t.step(nes)
        nes.saveState(99)
        with open(os.path.join(folder, "99"), "rb") as f:
            _bases[mapper] = f.read()
    return _bases[mapper]


EXTREMES = [0, 1, 0x7F, 0x80, 0xFF, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF, 0xFFFFFFF0, 256, 255]


def case_slots(rng: random.Random, folder: str) -> None:
    mapper = rng.choice(MAPPERS)
    data = bytearray(base_slot(mapper, folder))
    for _ in range(rng.randint(1, 6)):
        kind = rng.random()
        if kind < 0.25:  # a mapper block field set to an extreme value
            at = BLOCK + rng.randrange(0, 16)
            data[at:at + 4] = rng.choice(EXTREMES).to_bytes(4, "little")
        elif kind < 0.4:  # registers
            data[rng.randrange(0, 5)] = rng.randrange(256)
        elif kind < 0.55:  # PC, mostly in range
            pc = rng.randrange(0x10000) if rng.random() < 0.8 else rng.randrange(2**64)
            data[5:13] = pc.to_bytes(8, "little")
        elif kind < 0.75:  # memory and VRAM
            at = rng.randrange(13, BLOCK - 64)
            data[at:at + 64] = bytes(rng.randrange(256) for _ in range(64))
        else:  # mapper block bytes
            data[BLOCK + rng.randrange(256)] = rng.randrange(256)
    if rng.random() < 0.15:  # truncated or extended
        data = data[:rng.randrange(SIZE)] if rng.random() < 0.7 else data + b"\x00" * rng.randint(1, 99)
    image = program("loop: JMP loop", mapper=mapper, chr=bytes(32768) if mapper in (1, 3, 4) else b"")
    nes = quarnel.NES(Image(image))
    nes.setSaveDir(folder)
    slot = rng.randrange(8)
    with open(os.path.join(folder, str(slot)), "wb") as f:
        f.write(data)
    try:
        nes.loadState(slot)
    except EXPECTED:
        return
    nes.cpuMem()[0x2001] = 0x18  # rendering on, so the scanline counters run
    for _ in range(rng.randint(1000, 12000)):
        t.step(nes)
    nes.saveState(slot)


# --- snapshots ----------------------------------------------------------------

_snapshots: dict[int, tuple[bytes, bytes, list, bytes]] = {}


def base_snapshot(mapper: int) -> tuple[bytes, bytes, list, bytes]:
    """A cartridge with this mapper, a full snapshot of it running, its CPU,
    PPU and APU fields as the records list them (name, place in the full
    snapshot, width, range), and a compact snapshot of the same state."""
    if mapper not in _snapshots:
        image = program("loop: INC $10\nLDA $10\nSTA $8000\nSTA $4002\nJMP loop", mapper=mapper,
                        chr=bytes(32768) if mapper in (1, 3, 4) else b"", size=0x8000)
        nes = quarnel.NES(Image(image))
        nes.cpuMem()[0x2001] = 0x18
        for _ in range(3000):
            t.step(nes)
        _snapshots[mapper] = (image, t.fullSnapshot(nes), [f for f in t.recordFields(nes) if f["saved"]],
                              nes.snapshot())
    return _snapshots[mapper]


def compact_damage(rng: random.Random, snap: bytes, fields: list) -> bytes:
    """A compact snapshot with a few bytes changed: anywhere, or in the page
    runs of the CPU's memory image (which starts where the full one's does:
    only numbers come before it), or cut short, or made longer."""
    data = bytearray(snap)
    memory = 16 + next(f["position"] for f in fields if f["name"] == "cpu.memory")
    for _ in range(rng.randint(1, 6)):
        kind = rng.random()
        if kind < 0.5:
            data[rng.randrange(len(data))] = rng.randrange(256)
        elif kind < 0.8:
            # A run's tag, count or ROM page number, by walking the runs.
            at, page, runs = memory, 0, []
            while page < 256 and at + 1 < len(data):
                tag, count = data[at], data[at + 1]
                runs.append(at)
                if count == 0 or tag > 2:
                    break
                at += 2 + (min(count * 256, 65536 - page * 256) if tag == 1 else 4 if tag == 2 else 0)
                page += count
            at = rng.choice(runs) + rng.choice([0, 1, 2, 3, 4, 5]) if runs else len(data)
            if at < len(data):
                data[at] = rng.choice([0, 1, 2, 3, 255, rng.randrange(256)])
        elif kind < 0.9:
            del data[rng.randrange(len(data)):]
        else:
            data += rng.randbytes(rng.randint(1, 300))
    return bytes(data)


def field_value(rng: random.Random, field: dict) -> int:
    """A value for a number field: its range's edges, just past them, or any
    value of its width."""
    bits = 8 * field["width"]
    signed = field["kind"] == "signed"
    low, high = (-(1 << (bits - 1)), (1 << (bits - 1)) - 1) if signed else (0, (1 << bits) - 1)
    choices = [low, high, rng.randint(low, high)]
    if field["lo"] is not None:
        choices += [field["lo"], field["hi"], max(low, field["lo"] - 1), min(high, field["hi"] + 1),
                    rng.randint(field["lo"], field["hi"])]
    return rng.choice(choices)


def case_snapshots(rng: random.Random, folder: str) -> None:
    mapper = rng.choice(MAPPERS)
    image, snap, fields, compact = base_snapshot(mapper)
    if rng.random() < 0.5:
        nes = quarnel.NES(Image(image))
        try:
            nes.restore(compact_damage(rng, compact, fields))
        except EXPECTED:
            return
        for _ in range(rng.randint(1000, 12000)):
            t.step(nes)
        nes.restore(nes.snapshot())
        return
    data = bytearray(snap)
    for _ in range(rng.randint(1, 8)):
        field = rng.choice(fields)
        at = 16 + field["position"]
        if field["block"]:
            where = at + rng.randrange(field["width"] * field["count"])
            data[where] = rng.randrange(256)
        elif field["kind"] == "real":
            data[at:at + 4] = rng.randbytes(4)
        else:
            data[at:at + field["width"]] = field_value(rng, field).to_bytes(
                field["width"], "little", signed=field["kind"] == "signed")
    nes = quarnel.NES(Image(image))
    try:
        nes.restore(bytes(data))
    except EXPECTED:
        return
    for _ in range(rng.randint(1000, 12000)):
        t.step(nes)
    nes.restore(nes.snapshot())


# --- threads ------------------------------------------------------------------

def case_threads(rng: random.Random, folder: str) -> None:
    holder = [quarnel.NES(rng.choice([0, 0, 1789773, 200000]))]
    holder[0].setSaveDir(folder)
    slots = [rng.randrange(4) for _ in range(8)]
    nested = []

    def callback_of(kind):
        def callback():
            nes = holder[0] if holder else None
            if nes is None:
                return
            if kind == "raise":
                raise KeyError("fuzz")
            if kind == "stop":
                nes.stop()
            elif kind == "save":
                nes.saveState(rng.choice(slots))
            elif kind == "load":
                nes.loadState(rng.choice(slots))
            elif kind == "drop":
                holder.clear()
            elif kind == "runFrame" and not nested:
                nested.append(1)
                try:
                    nes.runFrame()
                finally:
                    nested.clear()
            elif kind == "start":
                nes.start()
        return callback

    def operation(local: random.Random):
        nes = holder[0] if holder else None
        if nes is None:
            return
        op = local.choice(["start", "stop", "pause", "resume", "runFrame", "save", "load", "perFrame",
                           "perFrame", "controller", "sleep", "drop", "collect"])
        try:
            if op == "start":
                nes.start()
            elif op == "stop":
                nes.stop()
            elif op == "pause":
                nes.setPaused(True)
            elif op == "resume":
                nes.setPaused(False)
            elif op == "runFrame":
                nes.runFrame()
            elif op == "save":
                nes.saveState(local.choice(slots))
            elif op == "load":
                nes.loadState(local.choice(slots))
            elif op == "perFrame":
                kind = local.choice(["none", "noop", "raise", "stop", "save", "load", "drop", "runFrame",
                                     "start", "self"])
                if kind == "none":
                    nes.perFrame(None)
                elif kind == "noop":
                    nes.perFrame(lambda: None)
                elif kind == "self":
                    nes.perFrame(lambda n=nes: n.frameCount())
                else:
                    nes.perFrame(callback_of(kind))
            elif op == "controller":
                pad = quarnel.Controller()
                pad.updateInputs([local.random() < 0.5 for _ in range(8)])
                nes.setController(pad, local.randrange(2))
            elif op == "sleep":
                time.sleep(local.random() * 0.01)
            elif op == "drop" and local.random() < 0.2:
                holder.clear()
            elif op == "collect":
                gc.collect()
        except EXPECTED + (KeyError,):  # KeyError: a callback's, through runFrame
            pass

    def worker(seed):
        local = random.Random(seed)
        for _ in range(local.randint(3, 25)):
            operation(local)

    workers = [threading.Thread(target=worker, args=(rng.randrange(2**32),)) for _ in range(rng.randint(1, 3))]
    for w in workers:
        w.start()
    for w in workers:
        w.join()
    holder.clear()
    gc.collect()


# --- races --------------------------------------------------------------------

def case_races(rng: random.Random, folder: str) -> None:
    """Two consoles stepped on threads of their own (runFrame loops or the run
    thread), each frame callback calling into the other console, while a
    third thread snapshots, restores, resets, loads and swaps joypads on
    both. Nothing may crash or hang; every snapshot taken must restore."""
    image = random_image(rng)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # truncated images, unknown boards: run all the same
        consoles = [quarnel.NES(Image(image), CLOCK_SPEED=0) for _ in range(2)]
    for nes in consoles:
        nes.setSaveDir(folder)
    consoles[0].saveState(9)
    taken = []
    ends = time.monotonic() + rng.uniform(0.05, 0.3)

    def callback_of(i):
        other = consoles[1 - i]
        kind = rng.choice(["snapshot", "restore", "reset", "none"])

        def callback():
            try:
                if kind == "snapshot":
                    taken.append(other.snapshot())
                elif kind == "restore" and taken:
                    other.restore(taken[-1])
                elif kind == "reset":
                    other.reset()
            except EXPECTED:  # a wait that could never end is refused
                pass
        return callback

    def stepper(i):
        nes = consoles[i]
        try:
            if rng.random() < 0.5:
                nes.start()
                while time.monotonic() < ends:
                    time.sleep(0.005)
                nes.stop()
            else:
                while time.monotonic() < ends:
                    nes.runFrame()
        except EXPECTED:
            pass

    def meddler(seed):
        local = random.Random(seed)
        while time.monotonic() < ends:
            nes = local.choice(consoles)
            op = local.choice(["snapshot", "restore", "reset", "load", "controller"])
            try:
                if op == "snapshot":
                    taken.append(nes.snapshot())
                elif op == "restore" and taken:
                    nes.restore(local.choice(taken))
                elif op == "reset":
                    nes.reset()
                elif op == "load":
                    nes.loadState(9)
                elif op == "controller":
                    pad = quarnel.Controller()
                    pad.updateInputs([local.random() < 0.5 for _ in range(8)])
                    nes.setController(pad, local.randrange(2))
            except EXPECTED:
                pass

    for i, nes in enumerate(consoles):
        nes.perFrame(callback_of(i))
    threads = [threading.Thread(target=stepper, args=(i,)) for i in range(2)]
    threads.append(threading.Thread(target=meddler, args=(rng.randrange(2**32),)))
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(60)
        assert not thread.is_alive(), "a call did not return"
    for nes in consoles:
        nes.perFrame(None)
    # Snapshots are of one moment: each one taken restores.
    for data in taken[-20:]:
        consoles[0].restore(data)


# --- gym ----------------------------------------------------------------------

def case_gym(rng: random.Random, folder: str) -> None:
    """An environment over a random cartridge: random actions, frame skips,
    observations and reset options of every type."""
    from quarnel_gym import NESEnv
    from quarnel_host import BUTTONS
    observation = rng.choice(["rgb", "grayscale", "ram"])
    pictures = {} if observation == "ram" else rng.choice([{"downscale": rng.choice([1, 2])},
                                                           {"size": (rng.randint(1, 240), rng.randint(1, 256))}])
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            env = NESEnv(random_image(rng), observation=observation, frameskip=rng.randint(1, 4),
                         noop_max=rng.randint(0, 5), max_pool=observation != "ram" and rng.random() < 0.5,
                         variables={"lives": rng.randrange(0x800), "score": rng.randrange(0x10000)},
                         **pictures)
    except EXPECTED:
        return
    for _ in range(rng.randint(1, 20)):
        choice = rng.random()
        try:
            if choice < 0.1:
                options = rng.choice([None, {}, {"snapshot": env.start_snapshot}, "x", 5, [], [1]])
                env.reset(seed=rng.randrange(100), options=options)
            else:
                action = rng.choice([env.action_space.sample(), -1, env.action_space.n, 2.5, "a"])
                obs, reward, terminated, truncated, info = env.step(action)
                assert env.observation_space.contains(obs)
                assert info["buttons"] == [b for b, down in zip(BUTTONS, env.buttons(action)) if down]
                assert env.ale.lives() == info["lives"]
        except EXPECTED:
            pass
    env.close()


TARGETS = {"ines": case_ines, "slots": case_slots, "snapshots": case_snapshots, "threads": case_threads,
           "races": case_races, "gym": case_gym}


def run(target: str, seed: int, seconds: float, only_case: int | None, folder: str) -> int:
    function = TARGETS[target]
    started = time.monotonic()
    case = 0 if only_case is None else only_case
    count = 0
    while True:
        if only_case is None and time.monotonic() - started >= seconds:
            break
        rng = random.Random(f"{target}:{seed}:{case}")
        faulthandler.dump_traceback_later(CASE_LIMIT, exit=True)
        try:
            function(rng, folder)
        except EXPECTED:
            pass
        except BaseException:
            faulthandler.cancel_dump_traceback_later()
            print(f"{target}: case {case} (seed {seed}) raised:", file=sys.__stderr__, flush=True)
            raise
        faulthandler.cancel_dump_traceback_later()
        count += 1
        case += 1
        if only_case is not None:
            break
    return count


# What the random images are expected to draw: the console warns and runs
# them all the same. Any other warning is still shown.
EXPECTED_WARNINGS = r"(truncated iNES image|unsupported mapper|the iNES header announces no PRG ROM)"


def main() -> int:
    warnings.filterwarnings("ignore", message=EXPECTED_WARNINGS, category=RuntimeWarning)
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--target", choices=sorted(TARGETS), action="append",
                        help="target to run (repeatable; default: all)")
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--seconds", type=float, default=90.0, help="time for all targets together")
    parser.add_argument("--case", type=int, help="replay this one case of the target")
    args = parser.parse_args()
    targets = args.target or sorted(TARGETS)

    # Callback errors on run threads are expected: count them, print none.
    unraisable = []
    sys.unraisablehook = lambda info: unraisable.append(type(info.exc_value).__name__)
    # The console's start-up lines go to the C standard output: silence it.
    report = os.fdopen(os.dup(1), "w")
    quiet = os.open(os.devnull, os.O_WRONLY)
    os.dup2(quiet, 1)
    faulthandler.enable()

    with tempfile.TemporaryDirectory(prefix="quarnel-fuzz-") as folder:
        os.chdir(folder)
        os.environ["XDG_DATA_HOME"] = folder  # the cartridges' own save folders, battery files among them
        for target in targets:
            started = time.monotonic()
            count = run(target, args.seed, args.seconds / len(targets), args.case, folder)
            print(f"{target}: {count} cases in {time.monotonic() - started:.1f} s (seed {args.seed})",
                  file=report, flush=True)
    kinds = sorted(set(unraisable))
    print(f"unraisable reports (expected, from callbacks): {len(unraisable)} {kinds}", file=report, flush=True)
    bad = [k for k in kinds if k not in ("KeyError", "RuntimeError", "OSError", "ValueError", "IsADirectoryError",
                                          "FileNotFoundError", "PermissionError")]
    if bad:
        print(f"unexpected unraisable exceptions: {bad}", file=report, flush=True)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
