"""Speed and memory of quarnel.VectorNES, the batch of consoles stepped by
native threads, measured in one interleaved run:

1. Memory: the resident memory one console adds, a quarnel.NES against a
   console of a VectorNES (84x84 grayscale, frameskip 4), each measured in a
   fresh process over 64 consoles.
2. Per core: frames per second of processor time of one thread stepping a
   batch of 16 consoles (84x84 grayscale, frameskip 4, the observations
   made) against NES.runFrame on one console, on the same ROMs (goal: 90 %
   or more).
3. Threads: frames per second of wall time of the same batch on 2 threads
   against 1 (goal: 1.8x or more on a machine with two idle cores; the
   load average is printed beside it).
4. Steps per second with 1, 2 and 4 environments (84x84 grayscale,
   frameskip 4): VectorNES, quarnel_gym.NESEnv under Gymnasium's
   SyncVectorEnv, and stable-retro under Gymnasium's AsyncVectorEnv (one
   subprocess per environment), when --peers names a Python that has
   stable-retro (installed by hand; never a dependency of quarnel).

    python3 benchmarks/batch.py [--steps N] [--rounds N] [--peers /tmp/venv-peers/bin/python]

Every round runs every measurement once, in turn; the tables show the
median over the rounds. The ROMs are the busy cartridges of the tests (NROM,
MMC1, MMC3: scrolling, sprites, all sound channels, the joypad read every
frame) and the demo cartridge.
"""
import argparse
import os
import pathlib
import statistics
import subprocess
import sys
import tempfile
import time

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parents[0] / "tests"))

import numpy as np  # noqa: E402

import quarnel  # noqa: E402
from busy_cartridge import cartridge  # noqa: E402

N, SIZE, FRAMESKIP = 16, (84, 84), 4


def roms():
    from quarnel_host import DEMO_ROM
    return {"busy NROM": cartridge(0), "busy MMC1": cartridge(1), "busy MMC3": cartridge(4),
            "demo": pathlib.Path(DEMO_ROM).read_bytes()}


def actions(n, steps, seed=1):
    return np.random.default_rng(seed).integers(0, 256, (steps, n)).astype(np.uint8)


def batch_frames_per_second(rom, threads, steps, clock=time.perf_counter):
    batch = quarnel.VectorNES(rom, N, threads=threads, frameskip=FRAMESKIP, observation="grayscale", size=SIZE)
    pressed = actions(N, steps)
    batch.step(pressed[0])  # warm up
    start = clock()
    for a in pressed:
        batch.step(a)
    elapsed = clock() - start
    batch.close()
    return N * FRAMESKIP * steps / elapsed


def single_frames_per_second(rom, steps, clock=time.perf_counter):
    nes = quarnel.NES(rom, quiet=True)
    pad = quarnel.Controller()
    nes.setController(pad, 0)
    frames = N * FRAMESKIP * steps // 4  # as long as the batch's run on one thread, about
    pressed = actions(1, frames)
    nes.runFrame()
    start = clock()
    for k in range(frames):
        if k % FRAMESKIP == 0:
            byte = int(pressed[k, 0])
            pad.updateInputs([bool(byte >> b & 1) for b in range(8)])
        nes.runFrame()
    return frames / (clock() - start)


def vector_steps_per_second(rom, n, steps):
    batch = quarnel.VectorNES(rom, n, frameskip=FRAMESKIP, observation="grayscale", size=SIZE)
    pressed = actions(n, steps)
    batch.step(pressed[0])
    start = time.perf_counter()
    for a in pressed:
        batch.step(a)
    return steps / (time.perf_counter() - start)


def sync_steps_per_second(rom, n, steps):
    from gymnasium.vector import SyncVectorEnv

    from quarnel_gym import NESEnv
    env = SyncVectorEnv([lambda: NESEnv(rom, observation="grayscale", size=SIZE, frameskip=FRAMESKIP)] * n)
    env.reset(seed=0)
    env.action_space.seed(0)
    pressed = [env.action_space.sample() for _ in range(steps)]
    env.step(pressed[0])
    start = time.perf_counter()
    for a in pressed:
        env.step(a)
    rate = steps / (time.perf_counter() - start)
    env.close()
    return rate


# Run by the peers' Python: stable-retro's RetroEnv over a custom
# integration of the ROM, with the same frameskip and an 84x84 grayscale
# observation made in NumPy (nearest rows and columns: cheaper than an area
# average), one subprocess per environment.
RETRO = r"""
import hashlib, json, os, sys, time
import gymnasium as gym
import numpy as np
import stable_retro
from gymnasium.vector import AsyncVectorEnv

rom_path, root, n, steps = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
rom = open(rom_path, "rb").read()
game = os.path.join(root, "QuarnelBench-Nes")
os.makedirs(game, exist_ok=True)
open(os.path.join(game, "rom.nes"), "wb").write(rom)
open(os.path.join(game, "rom.sha"), "w").write(hashlib.sha1(rom[16:]).hexdigest() + "\n")
json.dump({"info": {"pad": {"address": 18, "type": "|u1"}}}, open(os.path.join(game, "data.json"), "w"))
json.dump({"done": {"variables": {}}, "reward": {"variables": {"pad": {"reward": 1}}}},
          open(os.path.join(game, "scenario.json"), "w"))
json.dump({}, open(os.path.join(game, "metadata.json"), "w"))


class Frameskip(gym.Wrapper):
    def __init__(self, env):
        super().__init__(env)
        height, width = env.observation_space.shape[:2]
        self.rows = np.linspace(0, height - 1, 84).astype(int)
        self.columns = np.linspace(0, width - 1, 84).astype(int)
        self.observation_space = gym.spaces.Box(0, 255, (84, 84, 1), np.uint8)

    def _gray(self, picture):
        small = picture[self.rows][:, self.columns].astype(np.uint32)
        return ((small @ np.array([299, 587, 114], np.uint32) + 500) // 1000).astype(np.uint8)[..., None]

    def reset(self, **kwargs):
        picture, info = self.env.reset(**kwargs)
        return self._gray(picture), info

    def step(self, action):
        total = 0.0
        for _ in range(4):
            picture, reward, terminated, truncated, info = self.env.step(action)
            total += reward
        return self._gray(picture), total, terminated, truncated, info


def make():
    stable_retro.data.add_custom_integration(root)
    env = stable_retro.make("QuarnelBench-Nes", state=stable_retro.State.NONE,
                            inttype=stable_retro.data.Integrations.ALL, render_mode=None)
    return Frameskip(env)


if __name__ == "__main__":
    env = AsyncVectorEnv([make] * n)
    env.reset(seed=0)
    env.action_space.seed(0)
    pressed = [env.action_space.sample() for _ in range(steps)]
    env.step(pressed[0])
    start = time.perf_counter()
    for a in pressed:
        env.step(a)
    print(steps / (time.perf_counter() - start))
    env.close()
"""


def retro_steps_per_second(peers, rom, n, steps, folder):
    script = os.path.join(folder, "retro_bench.py")
    with open(script, "w") as f:
        f.write(RETRO)
    path = os.path.join(folder, "bench.nes")
    with open(path, "wb") as f:
        f.write(rom)
    done = subprocess.run([peers, script, path, os.path.join(folder, "retro"), str(n), str(steps)],
                          capture_output=True, text=True, timeout=600)
    if done.returncode != 0:
        raise RuntimeError(done.stderr.strip().splitlines()[-1])
    return float(done.stdout.split()[-1])


# Run in a fresh process: the resident memory 64 consoles add.
MEMORY = r"""
import sys
sys.path.insert(0, {tests!r})
import numpy as np
import quarnel
from busy_cartridge import cartridge

def resident():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * 4096

rom = cartridge(4)
quarnel.NES(rom, quiet=True).runFrame()  # the module's own memory first
before = resident()
if {kind!r} == "NES":
    keep = [quarnel.NES(rom, quiet=True) for _ in range(64)]
    for nes in keep:
        nes.runFrame()
else:
    keep = quarnel.VectorNES(rom, 64, threads=1, frameskip=4, observation="grayscale", size=(84, 84))
    keep.step(np.zeros(64, np.uint8))
print((resident() - before) / 64)
"""


def memory_per_console(kind):
    script = MEMORY.format(tests=str(HERE.parents[0] / "tests"), kind=kind)
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=300, check=True)
    return float(done.stdout.split()[-1])


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--steps", type=int, default=150, help="batch steps per measurement")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--peers", default="/tmp/venv-peers/bin/python",
                        help="a Python with stable-retro (skipped when it has none)")
    args = parser.parse_args()
    cartridges = roms()
    peers = args.peers if args.peers and os.path.exists(args.peers) and subprocess.run(
        [args.peers, "-c", "import stable_retro, gymnasium"], capture_output=True).returncode == 0 else None

    memory = {"NES": [], "VectorNES": []}
    per_core = {name: {"single": [], "batch": []} for name in cartridges}
    threads = {name: {1: [], 2: []} for name in cartridges}
    envs = {(kind, n): [] for kind in ("VectorNES", "SyncVectorEnv(NESEnv)", "stable-retro") for n in (1, 2, 4)}
    rom = cartridges["busy MMC3"]
    with tempfile.TemporaryDirectory() as folder:
        for r in range(args.rounds):
            print(f"round {r + 1} of {args.rounds}", file=sys.stderr)
            for kind in memory:
                memory[kind].append(memory_per_console(kind))
            for name, image in cartridges.items():
                # Per core: the processor time of this process (one thread
                # working at a time), which other programs' load leaves be.
                per_core[name]["single"].append(single_frames_per_second(image, args.steps, time.process_time))
                per_core[name]["batch"].append(batch_frames_per_second(image, 1, args.steps, time.process_time))
                threads[name][1].append(batch_frames_per_second(image, 1, args.steps))
                threads[name][2].append(batch_frames_per_second(image, 2, args.steps))
            for n in (1, 2, 4):
                envs["VectorNES", n].append(vector_steps_per_second(rom, n, args.steps * 4))
                envs["SyncVectorEnv(NESEnv)", n].append(sync_steps_per_second(rom, n, args.steps))
                if peers:
                    try:
                        envs["stable-retro", n].append(retro_steps_per_second(peers, rom, n, args.steps, folder))
                    except (RuntimeError, subprocess.TimeoutExpired) as error:
                        envs["stable-retro", n] = [str(error)]
    med = statistics.median
    print(f"\nmemory per console (resident, 64 consoles, median of {args.rounds}):")
    for kind, values in memory.items():
        print(f"  {kind:<10} {med(values) / 2**20:6.3f} MiB")
    print(f"\nper core: frames per processor second, NES.runFrame on one console vs one thread stepping a batch of {N} "
          f"({SIZE[0]}x{SIZE[1]} grayscale, frameskip {FRAMESKIP})")
    print(f"  {'ROM':<11} {'runFrame':>10} {'batch':>10} {'ratio':>7}")
    for name, rates in per_core.items():
        single, batch = med(rates["single"]), med(rates["batch"])
        print(f"  {name:<11} {single:10.0f} {batch:10.0f} {batch / single:6.0%}")
    print(f"\nthreads: frames/s of the batch of {N}, 2 threads vs 1 ({os.cpu_count()} cores, "
          f"load average {os.getloadavg()[0]:.1f} at the end)")
    print(f"  {'ROM':<11} {'1 thread':>10} {'2 threads':>10} {'ratio':>7}")
    for name, rates in threads.items():
        one, two = med(rates[1]), med(rates[2])
        print(f"  {name:<11} {one:10.0f} {two:10.0f} {two / one:6.2f}x")
    print(f"\nsteps/s ({SIZE[0]}x{SIZE[1]} grayscale, frameskip {FRAMESKIP}, busy MMC3)")
    print(f"  {'environments':<24} {'1':>9} {'2':>9} {'4':>9}")
    for kind in ("VectorNES", "SyncVectorEnv(NESEnv)", "stable-retro"):
        cells = []
        for n in (1, 2, 4):
            values = envs[kind, n]
            if not values:
                cells.append("-")
            elif isinstance(values[0], str):
                cells.append("failed")
            else:
                cells.append(f"{med(values):.0f}")
        print(f"  {kind:<24} " + " ".join(f"{c:>9}" for c in cells))
    if not peers:
        print("  (stable-retro: no Python with it; give --peers)")


if __name__ == "__main__":
    main()
