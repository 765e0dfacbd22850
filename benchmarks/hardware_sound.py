"""Speed of a console with all five channels sounding (the DMC looping its
sample): whole frames per second, in the model given (the hardware model by
default), best of a few runs. Needs only quarnel (not the test module), so
it runs against any build.

    python3 benchmarks/hardware_sound.py [--accuracy hardware|standard] [--frames N] [--runs N]
"""
import argparse
import os
import pathlib
import sys
import tempfile
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tests"))

import quarnel
from nesbuild import program
from sound_program import ALL_CHANNELS


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--accuracy", default="hardware")
    parser.add_argument("--frames", type=int, default=1200)
    parser.add_argument("--runs", type=int, default=3)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as folder:
        path = pathlib.Path(folder) / "sound.nes"
        path.write_bytes(program(ALL_CHANNELS))
        best = 0.0
        for _ in range(args.runs):
            devnull, saved = os.open(os.devnull, os.O_WRONLY), os.dup(1)
            os.dup2(devnull, 1)  # the console's start-up lines
            try:
                nes = quarnel.NES(str(path), save_dir=folder, accuracy=args.accuracy)
            finally:
                os.dup2(saved, 1)
                os.close(saved)
                os.close(devnull)
            start = time.perf_counter()
            for _ in range(args.frames):
                nes.runFrame()
                nes.drainAudio()
            best = max(best, args.frames / (time.perf_counter() - start))
    print(f"{args.accuracy}: {best:.0f} frames/s with sound ({args.frames} frames, best of {args.runs})")


if __name__ == "__main__":
    main()
