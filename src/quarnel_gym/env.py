"""NESEnv: one quarnel console as a Gymnasium environment."""
from __future__ import annotations

import os
import time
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
FRAME_RATE = 60  # console frames a second, as a window shows them
INFO_KEYS = ("frame", "buttons")
# The Atari-style name of an action: the directions run together, then the
# other buttons, joined by "_" ("NOOP", "RIGHT", "A", "RIGHT_A", "UPLEFT_B").
_DIRECTIONS, _OTHERS = ("up", "down", "left", "right"), ("a", "b", "select", "start")

RewardFunction = Callable[[np.ndarray, np.ndarray], float]
TerminationFunction = Callable[[np.ndarray], bool]


def no_reward(previous_ram: np.ndarray, ram: np.ndarray) -> float:
    """The default reward: always 0."""
    return 0.0


def never(ram: np.ndarray) -> bool:
    """The default termination: never (use max_episode_steps to end episodes)."""
    return False


def action_meaning(names: Sequence[str]) -> str:
    """The Atari-style name of a button combination: "NOOP" for none, else
    the directions run together and then the other buttons, joined by "_"
    (("right", "a") is "RIGHT_A")."""
    direction = "".join(n.upper() for n in _DIRECTIONS if n in names)
    parts = ([direction] if direction else []) + [n.upper() for n in _OTHERS if n in names]
    return "_".join(parts) or "NOOP"


def _area_weights(source: int, target: int) -> np.ndarray:
    """(target, source) weights for shrinking `source` pixels to `target` by
    area: output pixel i covers input [i*source/target, (i+1)*source/target),
    and its weight for input pixel j is the length they share. Lengths are
    counted in 1/target of an input pixel, so every weight is a whole number
    and each row sums to `source`."""
    i = np.arange(target)[:, None]
    j = np.arange(source)[None, :]
    shared = np.minimum((i + 1) * source, (j + 1) * target) - np.maximum(i * source, j * target)
    return np.clip(shared, 0, None).astype(np.float64)


class AreaResize:
    """Resizes pictures of `source` (height, width) to `target` (height,
    width) by area averaging: each output pixel is the mean of the input
    area it covers, input pixels cut by its edges counted by the part of
    them inside. out = rows @ image @ columns.T with the weight matrices
    made once; the weights and the (whole-number) pixels are whole numbers
    whose sums stay below 2**53, so the float products are exact and every
    platform rounds them to the same bytes."""

    def __init__(self, source: tuple[int, int], target: tuple[int, int]):
        self.source, self.target = tuple(source), tuple(target)
        self.rows = _area_weights(source[0], target[0])
        self.columns_t = np.ascontiguousarray(_area_weights(source[1], target[1]).T)
        self.area = source[0] * source[1]  # what the weights of one output pixel add up to

    def __call__(self, image: np.ndarray, unit: int = 1) -> np.ndarray:
        """The area means of `image` ((H, W) or (H, W, C) of whole numbers, in
        steps of 1/unit), rounded half up to whole numbers, as uint8."""
        (height, width), h = self.source, self.target[0]
        if image.shape[:2] != (height, width):
            raise ValueError(f"AreaResize of {height}x{width} pictures was given one of shape {image.shape}")
        channels = image.shape[2:]
        flat = image.reshape(height, -1).astype(np.float64)
        down = (self.rows @ flat).reshape((h, width) + channels)
        if channels:
            down = np.moveaxis(down, 1, -1)  # (h, C, width): the columns last for the second product
        sums = (down @ self.columns_t).astype(np.int64)
        if channels:
            sums = np.moveaxis(sums, 1, -1)
        whole = self.area * unit
        return ((2 * sums + whole) // (2 * whole)).astype(np.uint8)


def _press(names: Sequence[str], where: str) -> tuple[bool, ...]:
    if isinstance(names, str):
        names = (names,)
    unknown = [n for n in names if n not in BUTTONS]
    if unknown:
        raise ValueError(f"{where}: unknown button {unknown[0]!r} (buttons: {', '.join(BUTTONS)})")
    return tuple(b in names for b in BUTTONS)


def _check_size(size, observation: str, downscale: int) -> tuple[int, int]:
    if observation == "ram":
        raise ValueError(f"size resizes pictures: it does not apply to observation='ram' (size={size!r})")
    if downscale != 1:
        raise ValueError(f"give size or downscale, not both (size={size!r}, downscale={downscale!r})")
    try:
        height, width = size
    except (TypeError, ValueError):
        raise ValueError(f"size must be (height, width), not {size!r}") from None
    for value, most in ((height, HEIGHT), (width, WIDTH)):
        if isinstance(value, (bool, np.bool_)) or not isinstance(value, (int, np.integer)) or not 1 <= value <= most:
            raise ValueError(f"size must be (height, width) in whole pixels, 1-{HEIGHT} by 1-{WIDTH} "
                             f"(area averaging shrinks the {HEIGHT}x{WIDTH} picture), not {size!r}")
    return int(height), int(width)


def _check_variables(variables) -> dict[str, int]:
    if variables is None:
        return {}
    if not isinstance(variables, Mapping):
        raise ValueError(f"variables must be a mapping of names to addresses, not {variables!r}")
    checked = {}
    for name, address in variables.items():
        if not isinstance(name, str) or name in INFO_KEYS:
            raise ValueError(f"variables: {name!r} cannot name a variable (names are strings other than "
                             f"{' and '.join(map(repr, INFO_KEYS))}, which info holds already)")
        if (isinstance(address, (bool, np.bool_)) or not isinstance(address, (int, np.integer))
                or not 0 <= address <= 0xFFFF):
            raise ValueError(f"variables[{name!r}] must be an address $0000-$FFFF, not {address!r}")
        checked[name] = int(address)
    return checked


class Lives:
    """What Atari wrappers ask of `env.unwrapped.ale`: lives(), the byte at
    the "lives" variable, or 0 when the environment was given none (0 lives
    never counts as a life lost)."""

    def __init__(self, env: "NESEnv"):
        self._env = env

    def lives(self) -> int:
        address = self._env.variables.get("lives")
        return 0 if address is None else int(self._env._memory[address])


class NESEnv(gym.Env):
    """An NES cartridge as a Gymnasium environment.

    rom: path to an iNES file, or its bytes.
    actions: None for Discrete over DEFAULT_ACTIONS; "multibinary" for
        MultiBinary(8) (A, B, Select, Start, Up, Down, Left, Right); or a
        list of button combinations, each a list of button names, for Discrete.
        get_action_meanings() names the Discrete actions as Atari
        environments do ("NOOP", "RIGHT", "A", "RIGHT_A", ...), so that
        Atari wrappers (no-op starts) work.
    frameskip: frames emulated per step, with the action held.
    max_pool: with frameskip > 1, the observation is the per-pixel (and per
        colour channel) max of the step's last two pictures, so that sprites
        a game draws on alternate frames stay in sight; by default it is the
        last picture.
    observation: "rgb" (H, W, 3), "grayscale" (H, W, 1: ITU-R 601 luma, with
        the channel axis that convolutional policies expect) or "ram" (the
        2 KiB of work RAM).
    downscale: 1, 2, 4 or 8 keeps every n-th row and column of the picture.
    size: (height, width), for example (84, 84), resizes the picture by area
        averaging: each output pixel is the mean of the part of the picture it
        covers, partly covered pixels weighed by the part covered, rounded to
        the nearest whole value. Only for pictures, and not with downscale.
        observation="grayscale", size=(84, 84) is the (84, 84, 1) observation
        of Atari agents.
    reward_fn(previous_ram, ram) -> float and terminate_fn(ram) -> bool are
        called once per step with copies of the 2 KiB RAM before and after
        it; the defaults give 0 reward and never terminate.
    variables: a mapping of names to addresses in the CPU's memory (work RAM
        $0000-$07FF, cartridge RAM $6000-$7FFF), say {"lives": 0x75A,
        "x": 0x86}; each step's and reset's info gives the byte at each one
        under its name, beside "frame" (the console's frame count) and
        "buttons" (the names of the buttons the step held). A "lives"
        variable is also what `ale.lives()` gives, for the Atari wrappers
        that end an episode at a life lost.
    start: the scripted start sequence, (buttons, frames) pairs run once at
        construction; the start snapshot is taken after it, and every reset
        restores it. reset(options={"snapshot": data}) restores another one.
    noop_max: reset runs 0 to noop_max frames (drawn from the seed) with no
        button pressed after restoring, so that seeds give different starts.
    accuracy: the model the console runs, as quarnel.NES takes it:
        "standard" (the default, the fastest) or "hardware" (every CPU bus
        cycle, the PPU and APU as the chips behave).
    render_mode: "rgb_array" (render returns the picture) or "human" (a
        window showing the picture, drawn at every step, and kept to the
        console's 60 frames a second: metadata["render_fps"] is 60 / frameskip
        pictures a second, and each is shown when its time comes).
    """

    metadata = {"render_modes": ["human", "rgb_array"], "render_fps": 60}

    def __init__(self, rom: str | os.PathLike | bytes, *, actions: str | Sequence[Sequence[str]] | None = None,
                 frameskip: int = 4, observation: str = "rgb", downscale: int = 1,
                 size: Sequence[int] | None = None, max_pool: bool = False,
                 reward_fn: RewardFunction | None = None, terminate_fn: TerminationFunction | None = None,
                 variables: Mapping[str, int] | None = None,
                 start: Sequence[tuple[Sequence[str], int]] = (), noop_max: int = 0,
                 render_mode: str | None = None, scale: int = 3, quiet: bool = True,
                 accuracy: str = "standard"):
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
        if not isinstance(max_pool, (bool, np.bool_)):
            raise ValueError(f"max_pool must be True or False, not {max_pool!r}")
        if max_pool and observation == "ram":
            raise ValueError("max_pool takes the max of pictures: it does not apply to observation='ram'")
        self.resize = None if size is None else AreaResize((HEIGHT, WIDTH), _check_size(size, observation,
                                                                                        downscale))
        self.variables = _check_variables(variables)
        self.ale = Lives(self)

        self.frameskip, self.observation, self.downscale = int(frameskip), observation, downscale
        self.max_pool = bool(max_pool)
        # Pictures shown in a window keep to the console's frame rate: one
        # picture every `frameskip` frames.
        self.metadata = {**type(self).metadata, "render_fps": FRAME_RATE / self.frameskip}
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
            shape = self.resize.target if self.resize else (HEIGHT // downscale, WIDTH // downscale)
            shape += (3,) if observation == "rgb" else (1,)
            self.observation_space = spaces.Box(0, 255, shape, np.uint8)

        self.nes = open_console(rom, quiet, accuracy=accuracy)
        self.pad = quarnel.Controller()
        self.nes.setController(self.pad, 0)
        self.nes.setController(quarnel.Controller(), 1)
        self._picture = self.nes.getImg()
        self._memory = self.nes.cpuMem()
        self._ram = self._memory[:RAM_SIZE]
        self._viewer = None
        self._held: list[bool] = [False] * len(BUTTONS)  # the buttons of the last step, for info
        self._pooled: np.ndarray | None = None  # the max of the last step's two last pictures
        # The window's pace: the time the next picture is due, on _clock;
        # both are attributes so that a test can put a clock of its own.
        self._clock, self._sleep = time.monotonic, time.sleep
        self._due: float | None = None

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
        self._held = [False] * 8
        self._pooled = None
        self.pad.updateInputs(self._held)
        if self.noop_max:
            for _ in range(int(self.np_random.integers(0, self.noop_max + 1))):
                self.nes.runFrame()
        if self.render_mode == "human":
            self.render()
        return self._observe(), self._info()

    def step(self, action):
        self._held = self.buttons(action)
        self.pad.updateInputs(self._held)
        before = self._ram.copy()
        pool = self.max_pool and self.frameskip > 1
        for _ in range(self.frameskip - pool):
            self.nes.runFrame()
        if pool:
            second_last = self._picture.copy()
            self.nes.runFrame()
            self._pooled = np.maximum(second_last, self._picture)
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
            self._keep_pace()
            self._draw()
        return None

    def get_action_meanings(self) -> list[str]:
        """Atari-style names of the Discrete actions, in order ("NOOP",
        "RIGHT", "A", "RIGHT_A", ...); with actions="multibinary", the
        button of each of the eight places."""
        if self.combos is None:
            return [name.upper() for name in BUTTONS]
        return [action_meaning([b for b, down in zip(BUTTONS, combo) if down]) for combo in self.combos]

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
        picture = self._picture if self._pooled is None else self._pooled
        d = self.downscale
        picture = picture[::d, ::d]
        if self.observation == "rgb":
            if self.resize:
                return self.resize(picture)
            return picture.copy()  # a new C-contiguous array, never the live view
        # ITU-R 601 luma, in thousandths and in integers so every platform
        # gives the same bytes.
        weighted = picture.astype(np.uint32) @ np.array([299, 587, 114], np.uint32)
        if self.resize:
            return self.resize(weighted, 1000)[..., None]
        return ((weighted + 500) // 1000).astype(np.uint8)[..., None]

    def _info(self) -> dict[str, Any]:
        info: dict[str, Any] = {"frame": self.nes.frameCount(),
                                "buttons": [b for b, down in zip(BUTTONS, self._held) if down]}
        for name, address in self.variables.items():
            info[name] = int(self._memory[address])
        return info

    def _keep_pace(self) -> None:
        """Waits until the next picture is due. A picture later than one
        period shows at once and starts a new schedule from now, so that a
        slow agent (or a pause) is not followed by a burst of catching up."""
        period = 1.0 / self.metadata["render_fps"]
        now = self._clock()
        if self._due is None or now - self._due > period:
            self._due = now
        elif now < self._due:
            self._sleep(self._due - now)
        self._due += period

    def _draw(self) -> None:
        if self._viewer is None:
            self._viewer = Viewer(title="quarnel_gym", scale=self.scale)
        self._viewer.show(self._picture)
