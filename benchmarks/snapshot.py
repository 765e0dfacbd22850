"""Snapshot sizes and round-trip times (snapshot then restore), quarnel's
compact format (version 2, what snapshot() takes) and full one (version 1,
from the test module when it is built in) beside other Python-driven NES
emulators, on the same cartridges after the same frames of play.

    python3 benchmarks/snapshot.py [--rounds N] [--runs N] [--peers PYTHON] [--roms FOLDER]

Peers (cynes, stable-retro) are timed in a helper process of the Python given
by --peers (default /tmp/venv-peers/bin/python, where they are installed by
hand; they are never dependencies of quarnel), when it can import them.
Every round times each emulator once on each cartridge, interleaved; the
tables show the best round, in bytes and microseconds per round trip, and
quarnel's round trip as a ratio to each peer's. A save-state slot file round
trip (saveState then loadState) on the demo cartridge closes the run.
"""
import argparse
import gc
import io
import json
import os
import pathlib
import subprocess
import sys
import tempfile
import time

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
sys.path.insert(0, str(HERE.parent / "tests"))

FRAMES = 120  # of play before the snapshot


def best(runs, rounds, work):
    times = []
    for _ in range(runs):
        start = time.perf_counter()
        for _ in range(rounds):
            work()
        times.append((time.perf_counter() - start) / rounds)
    return min(times) * 1e6


# --- Peers, in their own interpreter ---------------------------------------------------

def peer_server():
    """Reads "name path rounds runs" lines, answers with JSON {size, us} or {error}.
    stable-retro allows one emulator per process: the last one is dropped
    before another is made."""
    made = {}
    for line in sys.stdin:
        name, path, rounds, runs = line.split("\t")
        try:
            key = (name, path)
            if key not in made:
                if name == "cynes":
                    from cynes import NES
                    emulator = NES(path)
                    for _ in range(FRAMES):
                        emulator.step(frames=1)
                    made[key] = (emulator, emulator.save, emulator.load)
                else:
                    import stable_retro
                    for other in [k for k in made if k[0] == name]:
                        del made[other]
                    emulator = None
                    gc.collect()
                    emulator = stable_retro.RetroEmulator(path)
                    for _ in range(FRAMES):
                        emulator.step()
                    made[key] = (emulator, emulator.get_state, emulator.set_state)
            _, take, give = made[key]

            def trip(take=take, give=give):
                give(take())

            answer = {"size": len(take()), "us": best(int(runs), int(rounds), trip)}
        except Exception as error:  # a peer that cannot run a cartridge says why
            answer = {"error": f"{type(error).__name__}: {error}"[:40]}
        print(json.dumps(answer), flush=True)


class Peers:
    def __init__(self, python):
        self.process = None
        self.names = []
        if not python or not os.path.exists(python):
            return
        for name, module in (("cynes", "cynes"), ("stable-retro", "stable_retro")):
            if subprocess.run([python, "-c", f"import {module}"], capture_output=True).returncode == 0:
                self.names.append(name)
        if self.names:
            self.process = subprocess.Popen([python, __file__, "--serve-peers"], stdin=subprocess.PIPE,
                                            stdout=subprocess.PIPE, text=True)

    def time(self, name, path, rounds, runs):
        self.process.stdin.write(f"{name}\t{path}\t{rounds}\t{runs}\n")
        self.process.stdin.flush()
        return json.loads(self.process.stdout.readline())

    def close(self):
        if self.process:
            self.process.stdin.close()
            self.process.wait()


# --- quarnel -----------------------------------------------------------------------------

def quarnel_console(path):
    import quarnel
    from quarnel_play.console import stdout_silenced
    with stdout_silenced():
        nes = quarnel.NES(path) if isinstance(path, str) else quarnel.NES(path())
    for _ in range(FRAMES):
        nes.runFrame()
    return nes


def quarnel_kinds(nes):
    """(kind, size, round trip) makers for each format this build can take."""
    kinds = {"compact": (nes.snapshot, lambda: nes.restore(nes.snapshot()))}
    try:
        import _quarnel_testing as t
        kinds["full"] = (lambda: t.fullSnapshot(nes), lambda: nes.restore(t.fullSnapshot(nes)))
    except ImportError:
        pass
    return kinds


def cartridges(folder, scratch):
    """(label, path or image maker, whether peers can take it)."""
    from bench import rendering_scene

    from quarnel_host import DEMO_ROM
    scene = os.path.join(scratch, "scene.nes")
    with open(scene, "wb") as f:
        f.write(rendering_scene())
    table = [("demo cartridge", str(DEMO_ROM), True), ("static scene, 64 sprites (NROM)", scene, True)]
    for label, relative in (("nestest", "cpu/nestest/nestest.nes"),
                            ("scanline-IRQ cart (MMC3)", "mapper/mmc3_test_2/rom_singles/4-scanline_timing.nes")):
        path = folder / relative
        if path.exists():
            table.append((label, str(path), True))
    return table


def busy_cartridges():
    from busy_cartridge import BOARDS, cartridge

    class Image(io.BytesIO):
        name = "busy.nes"

    return [(f"busy cartridge, mapper {m}", (lambda m=m: Image(cartridge(m))), False) for m in sorted(BOARDS)]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=2000, help="round trips per timed run")
    parser.add_argument("--runs", type=int, default=3, help="timed runs per round (the best is kept)")
    parser.add_argument("--repeat", type=int, default=3, help="interleaved rounds")
    parser.add_argument("--peers", default="/tmp/venv-peers/bin/python")
    parser.add_argument("--roms", default=os.environ.get("QUARNEL_TEST_ROMS", "/work/shared/roms"))
    parser.add_argument("--serve-peers", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.serve_peers:
        return peer_server()

    peers = Peers(args.peers)
    with tempfile.TemporaryDirectory() as scratch:
        table = cartridges(pathlib.Path(args.roms), scratch)
        consoles = {label: quarnel_console(path) for label, path, _ in table}
        columns = list(quarnel_kinds(next(iter(consoles.values()))))
        sizes, times = {}, {}
        for _ in range(args.repeat):
            for label, path, _ in table:
                for kind, (take, trip) in quarnel_kinds(consoles[label]).items():
                    sizes[label, kind] = len(take())
                    us = best(args.runs, args.rounds, trip)
                    times[label, kind] = min(us, times.get((label, kind), us))
                for name in peers.names:
                    answer = peers.time(name, path, args.rounds, args.runs)
                    if "error" in answer:
                        sizes[label, name] = times[label, name] = answer["error"]
                        continue
                    sizes[label, name] = answer["size"]
                    times[label, name] = min(answer["us"], times.get((label, name), answer["us"]))
        peers.close()

        names = [f"quarnel {c}" for c in columns] + peers.names
        keys = columns + peers.names
        width = max(len(label) for label, _, _ in table) + 2
        print("Snapshot size, bytes")
        print("".ljust(width) + "".join(n.rjust(18) for n in names))
        for label, _, _ in table:
            print(label.ljust(width) + "".join(str(sizes.get((label, k), "-")).rjust(18) for k in keys))
        print(f"\nRound trip (snapshot + restore), best of {args.repeat} interleaved rounds, us")
        ratio_names = [f"vs {p}" for p in peers.names]
        print("".ljust(width) + "".join(n.rjust(18) for n in names + ratio_names))
        for label, _, _ in table:
            cells = []
            for k in keys:
                v = times.get((label, k), "-")
                cells.append(f"{v:.2f}" if isinstance(v, float) else str(v))
            for p in peers.names:
                ours, theirs = times.get((label, "compact")), times.get((label, p))
                ok = isinstance(theirs, float)
                cells.append(f"{ours / theirs:.2f}x" if ok else "-")
            print(label.ljust(width) + "".join(c.rjust(18) for c in cells))

        print("\nCompact snapshot size on each board's busy cartridge, bytes (full format beside it)")
        for label, path, _ in busy_cartridges():
            nes = quarnel_console(path)
            kinds = quarnel_kinds(nes)
            full = len(kinds["full"][0]()) if "full" in kinds else "-"
            print(f"{label.ljust(30)}{len(nes.snapshot()):>10}{str(full):>10}")

        nes = consoles["demo cartridge"]
        nes.setSaveDir(scratch)
        slot = best(args.runs, max(1, args.rounds // 20), lambda: (nes.saveState(1), nes.loadState(1)))
        print(f"\nsaveState + loadState (slot file, demo cartridge): {slot:8.2f} us")


if __name__ == "__main__":
    main()
