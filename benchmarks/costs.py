"""What a console costs besides bare stepping: runFrame plus a copy of the
picture per frame, the run thread's CPU use at the normal clock, and the
memory of one console.

    python3 benchmarks/costs.py [--frames N] [--seconds S] [--consoles N]
"""
import argparse
import os
import pathlib
import sys
import tempfile
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))

from bench import build_from, rendering_scene


def scene_path(folder):
    path = os.path.join(folder, "scene.nes")
    with open(path, "wb") as f:
        f.write(rendering_scene())
    return path


def frames_per_second(nes, frames, copy):
    start = time.perf_counter()
    for _ in range(frames):
        nes.runFrame()
        if copy:
            nes.getImg().copy()
    return frames / (time.perf_counter() - start)


def resident_kib():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--frames", type=int, default=600)
    parser.add_argument("--seconds", type=float, default=5.0)
    parser.add_argument("--consoles", type=int, default=20)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as folder:
        path = scene_path(folder)
        nes = build_from(path)
        for _ in range(30):
            nes.runFrame()
        # Alternated, best of three: the least disturbed by the rest of the machine.
        bare = copied = 0.0
        for _ in range(3):
            bare = max(bare, frames_per_second(nes, args.frames, copy=False))
            copied = max(copied, frames_per_second(nes, args.frames, copy=True))
        print(f"runFrame alone: {bare:.0f} frames/s; runFrame + getImg().copy(): {copied:.0f} frames/s "
              f"({1e6 / copied - 1e6 / bare:.0f} us per copy)")

        runner = build_from(path)
        runner.start()
        time.sleep(0.5)
        cpu0, wall0 = time.process_time(), time.perf_counter()
        time.sleep(args.seconds)
        cpu, wall = time.process_time() - cpu0, time.perf_counter() - wall0
        runner.stop()
        print(f"run thread at the normal clock: {100 * cpu / wall:.1f}% of one core")

        before = resident_kib()
        consoles = [build_from(path) for _ in range(args.consoles)]
        for console in consoles:
            console.runFrame()
        after = resident_kib()
        print(f"memory per console: {(after - before) / args.consoles:.0f} KiB resident "
              f"({args.consoles} consoles, each after one frame)")


if __name__ == "__main__":
    main()
