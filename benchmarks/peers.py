"""Headless frames per second of quarnel next to other Python-driven NES
emulators, interleaved on the same ROMs.

    python3 benchmarks/peers.py [--frames N] [--warmup N] [--rounds N] [--roms FOLDER]

quarnel is timed in both of its models: "quarnel" is the standard model
(the default) and "quarnel-hw" the hardware model (accuracy="hardware").
The peers are timed only when they are installed by hand into the same
environment (pip install stable-retro nes-py cynes); they are never
dependencies of quarnel. Each round runs every emulator once on every ROM
(warm-up frames, then timed frames); the table shows the median over the
rounds and quarnel's ratio to each peer. A peer that cannot run a ROM shows
what went wrong instead of a number.
"""
import argparse
import os
import pathlib
import statistics
import sys
import tempfile
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))

from bench import build_from, ntdec_cartridge, rendering_scene


class Quarnel:
    name = "quarnel"

    def __init__(self, path):
        self.nes = build_from(path)

    def frame(self):
        self.nes.runFrame()


class QuarnelHardware(Quarnel):
    name = "quarnel-hw"

    def __init__(self, path):
        self.nes = build_from(path, accuracy="hardware")


class StableRetro:
    name = "stable-retro"

    def __init__(self, path):
        import stable_retro
        self.emulator = stable_retro.RetroEmulator(path)

    def frame(self):
        self.emulator.step()


class Cynes:
    name = "cynes"

    def __init__(self, path):
        from cynes import NES
        self.nes = NES(path)

    def frame(self):
        self.nes.step(frames=1)


class NesPy:
    name = "nes-py"

    def __init__(self, path):
        from nes_py import NESEnv
        self.env = NESEnv(path)
        self.env.reset()

    def frame(self):
        self.env.step(0)


EMULATORS = [Quarnel, QuarnelHardware, StableRetro, NesPy, Cynes]
OURS = ("quarnel", "quarnel-hw")


def roms(folder, scratch):
    """(label, path) of the ROM kinds: built here, shipped with the front end,
    or from the shared test ROM folder when it is there."""
    scene = os.path.join(scratch, "scene.nes")
    with open(scene, "wb") as f:
        f.write(rendering_scene())
    ntdec = os.path.join(scratch, "ntdec.nes")
    with open(ntdec, "wb") as f:
        f.write(ntdec_cartridge(mask=0))
    kinds = [("static scene, 64 sprites (NROM)", scene), ("cycle-IRQ cart, rendering off (NTDEC 2722)", ntdec)]
    candidates = [
        ("scanline-IRQ cart (MMC3)", folder / "mapper/mmc3_test_2/rom_singles/4-scanline_timing.nes"),
        ("nestest from reset", folder / "cpu/nestest/nestest.nes"),
    ]
    for label, path in candidates:
        if path.exists():
            kinds.append((label, str(path)))
    from quarnel_host import DEMO_ROM as demo
    if demo.exists():
        kinds.append(("the demo cartridge", str(demo)))
    return kinds


def time_one(kind, path, warmup, frames):
    """Frames per second, or the error text when the emulator cannot run it."""
    try:
        emulator = kind(path)
        for _ in range(warmup):
            emulator.frame()
        start = time.perf_counter()
        for _ in range(frames):
            emulator.frame()
        return frames / (time.perf_counter() - start)
    except Exception as e:  # a peer that does not run here is reported, not fatal
        return f"{type(e).__name__}: {e}"[:60]


def available():
    out = []
    for kind in EMULATORS:
        try:
            if kind is StableRetro:
                import stable_retro  # noqa: F401
            elif kind is Cynes:
                import cynes  # noqa: F401
            elif kind is NesPy:
                import nes_py  # noqa: F401
            out.append(kind)
        except Exception as e:
            print(f"{kind.name}: not timed ({type(e).__name__}: {e})")
    return out


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--frames", type=int, default=600)
    parser.add_argument("--warmup", type=int, default=60)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--roms", default=os.environ.get("QUARNEL_TEST_ROMS", "/work/shared/roms"))
    args = parser.parse_args()
    kinds = available()
    print(f"load average: {' '.join(f'{x:.2f}' for x in os.getloadavg())}")
    with tempfile.TemporaryDirectory() as scratch:
        table = roms(pathlib.Path(args.roms), scratch)
        results = {(label, kind.name): [] for label, _ in table for kind in kinds}
        for _ in range(args.rounds):
            for label, path in table:
                for kind in kinds:
                    results[label, kind.name].append(time_one(kind, path, args.warmup, args.frames))
    print(f"load average: {' '.join(f'{x:.2f}' for x in os.getloadavg())}")

    def median(label, name):
        values = results[label, name]
        numbers = [v for v in values if isinstance(v, float)]
        return statistics.median(numbers) if len(numbers) == len(values) else values[0]

    names = [kind.name for kind in kinds]
    peers = [n for n in names if n not in OURS]
    ratios = [(ours, peer) for ours in OURS for peer in peers]
    header = ["ROM"] + [f"{n} fps" for n in names] + [f"{ours} / {peer}" for ours, peer in ratios]
    print("| " + " | ".join(header) + " |")
    print("|" + "---|" * len(header))
    for label, _ in table:
        cells = [label]
        medians = {n: median(label, n) for n in names}
        cells += [f"{m:.0f}" if isinstance(m, float) else m for m in medians.values()]
        for ours, peer in ratios:
            q, m = medians[ours], medians[peer]
            cells.append(f"{q / m:.2f}" if isinstance(q, float) and isinstance(m, float) else "-")
        print("| " + " | ".join(cells) + " |")


if __name__ == "__main__":
    main()
