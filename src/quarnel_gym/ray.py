"""Episodes spread over the machines of a Ray cluster.

Each actor (ConsoleActor) owns one NESEnv, built on its own machine from the
cartridge's bytes, so the cluster's machines need no ROM file. run_episodes
sends every actor its share of the episodes and gathers the rollouts in the
order of the seeds. The same code runs on a local Ray instance
(`ray.init(num_cpus=2)`) or on a cluster (`ray.init(address="auto")` on a
node of it, or `ray.init("ray://head:10001")` from outside).

A policy is a function (observation, rng) -> action, where rng is a
numpy Generator seeded from the episode's seed; it is sent to the actors
with the rest of the task, so it must be picklable by Ray (a module-level
function, or a lambda or closure: Ray pickles those by value)."""
from __future__ import annotations

import os
from dataclasses import dataclass
from typing import Any, Callable, Sequence

import numpy as np

try:
    import ray
except ImportError as error:  # pragma: no cover - depends on the installation
    raise ImportError("quarnel_gym.ray needs Ray: pip install 'quarnel[ray]'") from error

from quarnel_gym.env import NESEnv

Policy = Callable[[np.ndarray, np.random.Generator], Any]


@dataclass
class Rollout:
    """One episode: observations[i] was seen before actions[i] earned
    rewards[i]; observations has one more entry, the last one seen."""
    seed: int
    observations: np.ndarray
    actions: np.ndarray
    rewards: np.ndarray
    terminated: bool
    truncated: bool

    def __eq__(self, other: object) -> bool:
        if not isinstance(other, Rollout):
            return NotImplemented
        return (self.seed == other.seed and self.terminated == other.terminated
                and self.truncated == other.truncated
                and all(np.array_equal(a, b) for a, b in ((self.observations, other.observations),
                                                        (self.actions, other.actions),
                                                        (self.rewards, other.rewards))))


def run_episode(env: NESEnv, policy: Policy, seed: int, max_steps: int, snapshot: bytes | None = None) -> Rollout:
    """One episode on `env`, from its start snapshot or from `snapshot`,
    until it terminates or has made `max_steps` steps."""
    options = None if snapshot is None else {"snapshot": snapshot}
    observation, _ = env.reset(seed=seed, options=options)
    rng = np.random.default_rng(seed)
    observations, actions, rewards = [observation], [], []
    terminated = truncated = False
    while not terminated and len(actions) < max_steps:
        action = policy(observation, rng)
        observation, reward, terminated, truncated, _ = env.step(action)
        observations.append(observation)
        actions.append(action)
        rewards.append(reward)
        truncated = truncated or (not terminated and len(actions) >= max_steps)
    return Rollout(seed, np.stack(observations), np.asarray(actions), np.asarray(rewards, np.float64),
                   bool(terminated), bool(truncated))


@ray.remote
class ConsoleActor:
    """A Ray actor with one console of its own, as an NESEnv."""

    def __init__(self, rom: bytes, env_kwargs: dict[str, Any]):
        self.env = NESEnv(rom, **env_kwargs)

    def start_snapshot(self) -> bytes:
        return self.env.start_snapshot

    def run(self, policy: Policy, seeds: Sequence[int], max_steps: int,
            snapshot: bytes | None = None) -> list[Rollout]:
        return [run_episode(self.env, policy, seed, max_steps, snapshot) for seed in seeds]


def cartridge_bytes(rom: str | os.PathLike | bytes) -> bytes:
    if isinstance(rom, (bytes, bytearray, memoryview)):
        return bytes(rom)
    with open(rom, "rb") as f:
        return f.read()


def make_actors(rom: str | os.PathLike | bytes, count: int, **env_kwargs) -> list:
    """`count` actors, each with a console of the cartridge (a path read here,
    or the image's bytes) built with NESEnv's keywords."""
    if count < 1:
        raise ValueError(f"need at least one actor, not {count}")
    image = ray.put(cartridge_bytes(rom))
    return [ConsoleActor.remote(image, env_kwargs) for _ in range(count)]


def run_episodes(actors: Sequence, policy: Policy, seeds: Sequence[int], max_steps: int,
                 snapshot: bytes | None = None) -> list[Rollout]:
    """Runs one episode per seed, the seeds dealt out to the actors in turn,
    and returns the rollouts in the order of `seeds`."""
    if not actors:
        raise ValueError("need at least one actor")
    seeds = [int(s) for s in seeds]
    shares = [seeds[i::len(actors)] for i in range(len(actors))]
    start = None if snapshot is None else ray.put(snapshot)
    pending = [actor.run.remote(policy, share, max_steps, start)
               for actor, share in zip(actors, shares) if share]
    results = ray.get(pending)
    out: list[Rollout | None] = [None] * len(seeds)
    for a, rollouts in enumerate(results):
        for k, rollout in enumerate(rollouts):
            out[a + k * len(actors)] = rollout
    return out  # type: ignore[return-value]
