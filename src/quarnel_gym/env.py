"""NESEnv: one quarnel console as a Gymnasium environment."""
from __future__ import annotations

import os
from typing import Any, Callable, Mapping, Sequence

import gymnasium as gym
import numpy as np
from gymnasium import spaces

import quarnel
from quarnel_host import BUTTONS, open_console
from quarnel_host.viewer import Viewer

# Button combinations for a Discrete action space: nothing, each button on
# its own, and the runs and jumps of a side-scrolling game.
DEFAULT_ACTIONS: tuple[tuple[str, ...], ...] = (
    (), ("a",), ("b",), ("start",), ("select",), ("up",), ("down",), ("left",), ("right",),
    ("right", "a"), ("right", "b"), ("right", "a", "b"), ("left", "a"), ("left", "b"), ("left", "a", "b"),
    ("down", "a"),
)

OBSERVATIONS = ("rgb", "grayscale", "ram")
RAM_SIZE = 2048
HEIGHT, WIDTH = 240, 256

RewardFunction = Callable[[np.ndarray, np.ndarray], float]
TerminationFunction = Callable[[np.ndarray], bool]


def no_reward(previous_ram: np.ndarray, ram: np.ndarray) -> float:
    """The default reward: always 0."""
    return 0.0


def never(ram: np.ndarray) -> bool:
    """The default termination: never (use max_episode_steps to end episodes)."""
    return False


def _press(names: Sequence[str], where: str) -> tuple[bool, ...]:
    if isinstance(names, str):
        names = (names,)
    unknown = [n for n in names if n not in BUTTONS]
    if unknown:
        raise ValueError(f"{where}: unknown button {unknown[0]!r} (buttons: {', '.join(BUTTONS)})")
    return tuple(b in names for b in BUTTONS)


class NESEnv(gym.Env):
    """An NES cartridge as a Gymnasium environment.

    rom: path to an iNES file, or its bytes.
    actions: None for Discrete over DEFAULT_ACTIONS; "multibinary" for
        MultiBinary(8) (A, B, Select, Start, Up, Down, Left, Right); or a
        list of button combinations, each a list of button names, for Discrete.
    frameskip: frames emulated per step, with the action held.
    observation: "rgb" (H, W, 3), "grayscale" (H, W) or "ram" (the 2 KiB of
        work RAM); `downscale` (1, 2, 4, 8) keeps every n-th row and column
        of the picture.
    reward_fn(previous_ram, ram) -> float and terminate_fn(ram) -> bool are
        called once per step with copies of the 2 KiB RAM before and after
        it; the defaults give 0 reward and never terminate.
    start: the scripted start sequence, (buttons, frames) pairs run once at
        construction; the start snapshot is taken after it, and every reset
        restores it. reset(options={"snapshot": data}) restores another one.
    noop_max: reset runs 0 to noop_max frames (drawn from the seed) with no
        button pressed after restoring, so that seeds give different starts.
    render_mode: "rgb_array" (render returns the picture) or "human" (a
        window showing the picture, drawn at every step).
    """

    metadata = {"render_modes": ["human", "rgb_array"], "render_fps": 60}

    def __init__(self, rom: str | os.PathLike | bytes, *, actions: str | Sequence[Sequence[str]] | None = None,
                 frameskip: int = 4, observation: str = "rgb", downscale: int = 1,
                 reward_fn: RewardFunction | None = None, terminate_fn: TerminationFunction | None = None,
                 start: Sequence[tuple[Sequence[str], int]] = (), noop_max: int = 0,
                 render_mode: str | None = None, scale: int = 3, quiet: bool = True):
        if isinstance(frameskip, bool) or not isinstance(frameskip, (int, np.integer)) or frameskip < 1:
            raise ValueError(f"frameskip must be a whole number of frames, at least 1, not {frameskip!r}")
        if observation not in OBSERVATIONS:
            raise ValueError(f"observation must be one of {', '.join(OBSERVATIONS)}, not {observation!r}")
        if downscale not in (1, 2, 4, 8):
            raise ValueError(f"downscale must be 1, 2, 4 or 8, not {downscale!r}")
        if render_mode is not None and render_mode not in self.metadata["render_modes"]:
            raise ValueError(f"render_mode must be None, 'human' or 'rgb_array', not {render_mode!r}")
        if isinstance(noop_max, bool) or not isinstance(noop_max, (int, np.integer)) or noop_max < 0:
            raise ValueError(f"noop_max must be a whole number, at least 0, not {noop_max!r}")

        self.frameskip, self.observation, self.downscale = int(frameskip), observation, downscale
        self.noop_max = int(noop_max)
        self.reward_fn = reward_fn or no_reward
        self.terminate_fn = terminate_fn or never
        self.render_mode, self.scale = render_mode, scale

        if actions == "multibinary":
            self.combos = None
            self.action_space = spaces.MultiBinary(len(BUTTONS))
        else:
            chosen = DEFAULT_ACTIONS if actions is None else actions
            if isinstance(chosen, str) or len(chosen) == 0:
                raise ValueError(f"actions must be 'multibinary' or a non-empty list of button combinations, "
                                 f"not {actions!r}")
            self.combos = [list(_press(c, f"actions[{i}]")) for i, c in enumerate(chosen)]
            self.action_space = spaces.Discrete(len(self.combos))

        if observation == "ram":
            self.observation_space = spaces.Box(0, 255, (RAM_SIZE,), np.uint8)
        else:
            shape = (HEIGHT // downscale, WIDTH // downscale) + ((3,) if observation == "rgb" else ())
            self.observation_space = spaces.Box(0, 255, shape, np.uint8)

        self.nes = open_console(rom, quiet)
        self.pad = quarnel.Controller()
        self.nes.setController(self.pad, 0)
        self.nes.setController(quarnel.Controller(), 1)
        self._picture = self.nes.getImg()
        self._ram = self.nes.cpuMem()[:RAM_SIZE]
        self._viewer = None

        for i, (names, frames) in enumerate(start):
            self.pad.updateInputs(list(_press(names, f"start[{i}]")))
            for _ in range(int(frames)):
                self.nes.runFrame()
        self.pad.updateInputs([False] * 8)
        self.start_snapshot = self.nes.snapshot()

    # --- the Gymnasium API ------------------------------------------------------

    def reset(self, *, seed: int | None = None, options: dict[str, Any] | None = None):
        super().reset(seed=seed)
        if options is not None and not isinstance(options, Mapping):
            raise TypeError(f"reset(options=...) takes a mapping or None, not {type(options).__name__}")
        snapshot = (options or {}).get("snapshot", self.start_snapshot)
        self.nes.restore(snapshot)
        self.pad.updateInputs([False] * 8)
        if self.noop_max:
            for _ in range(int(self.np_random.integers(0, self.noop_max + 1))):
                self.nes.runFrame()
        if self.render_mode == "human":
            self.render()
        return self._observe(), self._info()

    def step(self, action):
        self.pad.updateInputs(self.buttons(action))
        before = self._ram.copy()
        for _ in range(self.frameskip):
            self.nes.runFrame()
        after = self._ram.copy()
        reward = float(self.reward_fn(before, after))
        terminated = bool(self.terminate_fn(after))
        if self.render_mode == "human":
            self.render()
        return self._observe(), reward, terminated, False, self._info()

    def render(self):
        if self.render_mode == "rgb_array":
            return self._picture.copy()
        if self.render_mode == "human":
            self._draw()
        return None

    def close(self):
        if self._viewer is not None:
            self._viewer.close()
            self._viewer = None

    # --- helpers ----------------------------------------------------------------

    def buttons(self, action) -> list[bool]:
        """The eight button states an action presses; ValueError for an action
        outside the action space."""
        if self.combos is not None:
            if isinstance(action, np.ndarray) and action.shape == ():
                action = action.item()
            if isinstance(action, (bool, np.bool_)) or not isinstance(action, (int, np.integer)):
                raise ValueError(f"action must be an integer 0-{len(self.combos) - 1}, not {action!r}")
            index = int(action)
            if not 0 <= index < len(self.combos):
                raise ValueError(f"action {index} is outside 0-{len(self.combos) - 1}")
            return self.combos[index]
        states = np.asarray(action)
        if states.shape != (len(BUTTONS),) or not np.isin(states, (0, 1)).all():
            raise ValueError(f"action must be eight 0/1 button states (A, B, Select, Start, Up, Down, Left, "
                             f"Right), not {action!r}")
        return [bool(s) for s in states]

    def _observe(self) -> np.ndarray:
        if self.observation == "ram":
            return self._ram.copy()
        d = self.downscale
        picture = self._picture[::d, ::d]
        if self.observation == "rgb":
            return picture.copy()  # a new C-contiguous array, never the live view
        # ITU-R 601 luma, in integers so every platform gives the same bytes.
        weighted = picture.astype(np.uint32) @ np.array([299, 587, 114], np.uint32)
        return ((weighted + 500) // 1000).astype(np.uint8)

    def _info(self) -> dict[str, Any]:
        return {"frame": self.nes.frameCount()}

    def _draw(self) -> None:
        if self._viewer is None:
            self._viewer = Viewer(title="quarnel_gym", scale=self.scale)
        self._viewer.show(self._picture)
