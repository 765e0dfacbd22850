"""Episodes per second through quarnel_gym.ray, with 1 and 2 actors on a
local Ray instance, beside the same episodes run in this process.

    python3 benchmarks/ray_episodes.py [--episodes N] [--steps N] [--cpus N]

Each episode: the demo cartridge, RAM observations, 4 frames a step, random
buttons. Needs the `ray` extra. On a cluster, run it on a node with
--address auto to spread the actors over the machines.
"""
import argparse
import time

import ray

from quarnel_gym import NESEnv, demo_rom
from quarnel_gym.ray import make_actors, run_episode, run_episodes

ENV = {"observation": "ram", "frameskip": 4, "noop_max": 30}


def policy(observation, rng):
    return int(rng.integers(0, 16))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--episodes", type=int, default=16)
    parser.add_argument("--steps", type=int, default=100)
    parser.add_argument("--cpus", type=int, default=2)
    parser.add_argument("--address", default=None, help="a Ray cluster to join (default: a local instance)")
    args = parser.parse_args()
    seeds = list(range(args.episodes))
    frames = args.episodes * args.steps * ENV["frameskip"]

    env = NESEnv(demo_rom(), **ENV)
    start = time.perf_counter()
    expected = [run_episode(env, policy, s, args.steps) for s in seeds]
    local = time.perf_counter() - start
    print(f"in this process:  {args.episodes / local:7.2f} episodes/s ({frames / local:8.0f} frames/s)")

    if args.address:
        ray.init(address=args.address)
    else:
        ray.init(num_cpus=args.cpus, include_dashboard=False, log_to_driver=False)
    try:
        for count in (1, 2):
            actors = make_actors(demo_rom(), count, **ENV)
            run_episodes(actors, policy, seeds[:count], 2)  # actors built and warm
            start = time.perf_counter()
            got = run_episodes(actors, policy, seeds, args.steps)
            took = time.perf_counter() - start
            assert got == expected, "Ray episodes differ from the local ones"
            print(f"Ray, {count} actor{'s' if count > 1 else ' '}:   {args.episodes / took:7.2f} episodes/s "
                  f"({frames / took:8.0f} frames/s)")
            for actor in actors:
                ray.kill(actor)
    finally:
        ray.shutdown()


if __name__ == "__main__":
    main()
