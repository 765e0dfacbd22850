"""How closely real time is held, and at what CPU cost: the run thread at the
console's own clock, and the window under SDL's dummy drivers.

    python3 benchmarks/realtime.py [--seconds S]

The tests check pacing only against emulated time with wide bounds (they must
pass on a busy machine and under a sanitizer build); the figures here are the
ones to watch on a quiet machine: the emulated clock within a few per cent of
1789773 Hz, the window at 60.1 frames a second, and well under one core.
"""
import argparse
import os
import pathlib
import sys
import tempfile
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tests"))

import quarnel
from roms import quiet

CLOCK = 1789773
FRAME_RATE = CLOCK * 3 / 89342  # 89342 dots a frame, three per CPU cycle: 60.0988


def console(*args, **kwargs):
    """A console (without a cartridge unless one is given), its start-up
    lines sent to /dev/null."""
    return quiet(lambda: quarnel.NES(*args, **kwargs))


def run_thread(seconds):
    """Emulated cycles per wall second, and the process's CPU share."""
    nes = console()
    nes.start()
    time.sleep(0.2)  # past the start
    c0, t0, p0 = nes.cycleCount(), time.monotonic(), time.process_time()
    time.sleep(seconds)
    c1, t1, p1 = nes.cycleCount(), time.monotonic(), time.process_time()
    nes.stop()
    return (c1 - c0) / (t1 - t0), (p1 - p0) / (t1 - t0)


def unthrottled(seconds):
    """Frames a second of the run thread with no clock limit, and of runFrame
    on the same cartridge: the thread should lose next to nothing."""
    from quarnel_play import DEMO_ROM
    with tempfile.TemporaryDirectory() as folder:
        nes = console(DEMO_ROM, CLOCK_SPEED=0)
        nes.setSaveDir(folder)
        for _ in range(60):
            nes.runFrame()
        f0, t0 = nes.frameCount(), time.monotonic()
        while time.monotonic() - t0 < seconds:
            nes.runFrame()
        frame_rate = (nes.frameCount() - f0) / (time.monotonic() - t0)
        nes.start()
        time.sleep(0.2)
        f0, t0 = nes.frameCount(), time.monotonic()
        time.sleep(seconds)
        thread_rate = (nes.frameCount() - f0) / (time.monotonic() - t0)
        nes.stop()
    return thread_rate, frame_rate


def pause_and_resume(seconds):
    """Emulated cycles per wall second after a pause: a resume that rushed to
    make up the pause would show a rate above the clock."""
    nes = console()
    nes.start()
    time.sleep(0.2)
    nes.setPaused(True)
    time.sleep(0.5)
    nes.setPaused(False)
    time.sleep(0.05)
    c0, t0 = nes.cycleCount(), time.monotonic()
    time.sleep(seconds)
    rate = (nes.cycleCount() - c0) / (time.monotonic() - t0)
    nes.stop()
    return rate


def window(seconds):
    """Frames a second of the window's run, and the process's CPU share."""
    os.environ.setdefault("SDL_VIDEODRIVER", "dummy")
    os.environ.setdefault("SDL_AUDIODRIVER", "dummy")
    from quarnel_play import DEMO_ROM
    from quarnel_play.console import open_console
    from quarnel_play.keys import parse_keys
    from quarnel_play.window import Player
    with tempfile.TemporaryDirectory() as folder:
        nes = open_console(DEMO_ROM)
        nes.setSaveDir(folder)
        player = Player(nes, parse_keys(None), scale=2)
        t0, p0 = time.monotonic(), time.process_time()
        player.run(seconds=seconds)
        t1, p1 = time.monotonic(), time.process_time()
        return nes.frameCount() / (t1 - t0), (p1 - p0) / (t1 - t0)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--seconds", type=float, default=5.0, help="length of each measurement (default 5)")
    args = parser.parse_args()
    rate, share = run_thread(args.seconds)
    print(f"run thread: {rate:,.0f} cycles/s ({100 * (rate / CLOCK - 1):+.2f} % off {CLOCK}), "
          f"CPU share {share:.2f}")
    thread_rate, frame_rate = unthrottled(args.seconds)
    print(f"unthrottled: run thread {thread_rate:,.0f} frames/s, runFrame {frame_rate:,.0f} frames/s "
          f"({100 * thread_rate / frame_rate:.1f} %)")
    rate = pause_and_resume(args.seconds)
    print(f"after a pause: {rate:,.0f} cycles/s ({100 * (rate / CLOCK - 1):+.2f} %)")
    try:
        fps, share = window(args.seconds)
    except ImportError:
        print("window: pygame is not installed")
    else:
        print(f"window: {fps:.3f} frames/s ({100 * (fps / FRAME_RATE - 1):+.2f} % off {FRAME_RATE:.4f}), "
              f"CPU share {share:.2f}")


if __name__ == "__main__":
    main()
