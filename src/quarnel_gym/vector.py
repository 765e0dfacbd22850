"""VectorNESEnv: a quarnel.VectorNES batch as a Gymnasium vector environment.

The consoles step natively on a pool of threads, with the observations,
rewards and episode ends made in C++; Python is called once per batch step,
never per console."""
from __future__ import annotations

import os
from typing import Any, Mapping, Sequence

import numpy as np
from gymnasium import spaces
from gymnasium.vector import AutoresetMode, VectorEnv
from gymnasium.vector.utils import batch_space

import quarnel
from quarnel_gym.env import DEFAULT_ACTIONS, _press
from quarnel_host import BUTTONS

Rom = str | os.PathLike | bytes

# The palette indices of observation="index" run 0-63.
_HIGHEST = {"rgb": 255, "grayscale": 255, "index": 63, "ram": 255}


def button_byte(states: Sequence[bool]) -> int:
    """The joypad byte of eight button states (A first): bit 0 A ... bit 7 Right."""
    return sum(1 << b for b, down in enumerate(states) if down)


class VectorNESEnv(VectorEnv):
    """`num_envs` consoles of one cartridge (or one per item of a list of
    cartridges) as a Gymnasium vector environment, reset in the same step
    an episode ends (info["final_obs"] holds its last observation).

    rom: a path or an iNES image's bytes, or a list of num_envs of them.
    actions: None for Discrete over quarnel_gym.DEFAULT_ACTIONS,
        "multibinary" for MultiBinary(8) (A, B, Select, Start, Up, Down,
        Left, Right), or a list of button combinations for Discrete.
    copy: hand back copies of the batch's arrays (the default), which stay
        as they are; False hands back its read-only views, which the next
        step writes over.
    The other keywords are quarnel.VectorNES's: frameskip, observation
    ("rgb", "index", "grayscale", "ram"), size, max_pool, stack, threads,
    variables, reward, done, max_steps, accuracy."""

    metadata = {"autoreset_mode": AutoresetMode.SAME_STEP, "render_modes": []}

    def __init__(self, rom: Rom | Sequence[Rom], num_envs: int | None = None, *,
                 actions: str | Sequence[Sequence[str]] | None = None, frameskip: int = 4,
                 observation: str = "rgb", size: Sequence[int] | None = None, max_pool: bool = False,
                 stack: int = 1, threads: int | None = None, variables: Mapping[str, Any] | None = None,
                 reward: Mapping[str, Any] | None = None, done: Mapping[str, Any] | None = None,
                 max_steps: int | None = None, accuracy: str = "standard", copy: bool = True):
        self.batch = quarnel.VectorNES(rom, num_envs, threads=threads, frameskip=frameskip, observation=observation,
                                       size=None if size is None else tuple(size), max_pool=max_pool, stack=stack,
                                       accuracy=accuracy, variables=variables, reward=reward, done=done,
                                       max_steps=max_steps)
        self.num_envs = len(self.batch)
        self.copy = bool(copy)
        if actions == "multibinary":
            self._bytes = None
            self.single_action_space = spaces.MultiBinary(len(BUTTONS))
        else:
            chosen = DEFAULT_ACTIONS if actions is None else actions
            if isinstance(chosen, str) or len(chosen) == 0:
                raise ValueError(f"actions must be 'multibinary' or a non-empty list of button combinations, "
                                 f"not {actions!r}")
            self._bytes = np.array([button_byte(_press(c, f"actions[{i}]")) for i, c in enumerate(chosen)], np.uint8)
            self.single_action_space = spaces.Discrete(len(self._bytes))
        self.single_observation_space = spaces.Box(0, _HIGHEST[observation], self.batch.observation_shape, np.uint8)
        self.action_space = batch_space(self.single_action_space, self.num_envs)
        self.observation_space = batch_space(self.single_observation_space, self.num_envs)

    def button_bytes(self, actions) -> np.ndarray:
        """The joypad bytes of a batch of actions; ValueError for actions
        outside the action space."""
        actions = np.asarray(actions)
        if self._bytes is None:
            if actions.shape != (self.num_envs, len(BUTTONS)) or not np.isin(actions, (0, 1)).all():
                raise ValueError(f"actions must be {self.num_envs} rows of eight 0/1 button states, not {actions!r}")
            return np.packbits(actions.astype(np.uint8), axis=1, bitorder="little")[:, 0]
        if actions.shape != (self.num_envs,) or actions.dtype.kind not in "iu":
            raise ValueError(f"actions must be {self.num_envs} integers 0-{len(self._bytes) - 1}, not {actions!r}")
        if ((actions < 0) | (actions >= len(self._bytes))).any():
            raise ValueError(f"actions must be 0-{len(self._bytes) - 1}, not {actions.tolist()}")
        return self._bytes[actions]

    def reset(self, *, seed: int | list[int] | None = None, options: dict[str, Any] | None = None):
        super().reset(seed=seed)
        observations, info = self.batch.reset()
        return self._out(observations), self._info(info)

    def step(self, actions):
        observations, rewards, terminated, truncated, info = self.batch.step(self.button_bytes(actions))
        return (self._out(observations), self._out(rewards), self._out(terminated), self._out(truncated),
                self._info(info))

    def close_extras(self, **kwargs: Any) -> None:
        self.batch.close()

    def _out(self, array: np.ndarray) -> np.ndarray:
        return array.copy() if self.copy else array

    def _info(self, info: dict[str, np.ndarray]) -> dict[str, np.ndarray]:
        return {key: self._out(value) for key, value in info.items()}
