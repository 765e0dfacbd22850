"""Time of an in-memory snapshot round trip (snapshot() then restore()),
beside a save-state slot file round trip (saveState then loadState), on the
demo cartridge after some frames of play.

    python3 benchmarks/snapshot.py [--rounds N] [--runs N]

Prints the best run of each, in microseconds per round trip.
"""
import argparse
import tempfile
import time

import quarnel
from quarnel_play import DEMO_ROM
from quarnel_play.console import stdout_silenced


def best(runs, rounds, work):
    times = []
    for _ in range(runs):
        start = time.perf_counter()
        for _ in range(rounds):
            work()
        times.append((time.perf_counter() - start) / rounds)
    return min(times) * 1e6


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=2000)
    parser.add_argument("--runs", type=int, default=5)
    args = parser.parse_args()

    with stdout_silenced():
        nes = quarnel.NES(str(DEMO_ROM))
    for _ in range(120):
        nes.runFrame()
    data = nes.snapshot()

    snapshot_only = best(args.runs, args.rounds, nes.snapshot)
    restore_only = best(args.runs, args.rounds, lambda: nes.restore(data))
    round_trip = best(args.runs, args.rounds, lambda: nes.restore(nes.snapshot()))
    with tempfile.TemporaryDirectory() as folder:
        nes.setSaveDir(folder)
        slot = best(args.runs, max(1, args.rounds // 20), lambda: (nes.saveState(1), nes.loadState(1)))

    print(f"snapshot size:            {len(data)} bytes")
    print(f"snapshot():               {snapshot_only:8.2f} us")
    print(f"restore():                {restore_only:8.2f} us")
    print(f"snapshot + restore:       {round_trip:8.2f} us")
    print(f"saveState + loadState:    {slot:8.2f} us (slot file)")


if __name__ == "__main__":
    main()
