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

# Every channel on and kept sounding: pulses with sweeps, the triangle, the
# noise and the DMC looping a 1 KiB sample at a middle rate, while the
# program polls $4015 and moves pulse 1's period.
SOUND = """
    LDA #$1F
    STA $4015
    LDA #$BF
    STA $4000
    LDA #$9A
    STA $4001
    LDA #$40
    STA $4002
    LDA #$09
    STA $4003
    LDA #$7F
    STA $4004
    LDA #$80
    STA $4006
    LDA #$08
    STA $4007
    LDA #$FF
    STA $4008
    LDA #$80
    STA $400A
    LDA #$08
    STA $400B
    LDA #$3C
    STA $400C
    LDA #$05
    STA $400E
    LDA #$08
    STA $400F
    LDA #$48
    STA $4010
    LDA #$00
    STA $4012
    LDA #$40
    STA $4013
    LDA #$1F
    STA $4015
loop: LDA $4015
    STA $10
    INC $11
    BNE loop
    INC $4002
    LDA #$08
    STA $400B
    STA $4003
    JMP loop
"""


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--accuracy", default="hardware")
    parser.add_argument("--frames", type=int, default=1200)
    parser.add_argument("--runs", type=int, default=3)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as folder:
        path = pathlib.Path(folder) / "sound.nes"
        path.write_bytes(program(SOUND))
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
