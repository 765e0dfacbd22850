"""quarnel consoles for reinforcement learning: a Gymnasium environment, and
Ray actors that run episodes on the machines of a cluster
(`quarnel_gym.ray`, with the `ray` extra).

Registered ids: "quarnel/NES-v0" (give `rom=`) and "quarnel/Demo-v0" (the
player's demo cartridge). Both take NESEnv's keywords through gymnasium.make.
Uses only quarnel's public API."""
try:
    from gymnasium.envs.registration import register, registry
except ImportError as error:  # pragma: no cover - depends on the installation
    raise ImportError("quarnel_gym needs gymnasium: pip install 'quarnel[gym]'") from error

from quarnel_gym.env import DEFAULT_ACTIONS, NESEnv, open_console

__all__ = ["DEFAULT_ACTIONS", "NESEnv", "open_console", "demo_rom"]


def demo_rom() -> str:
    """Path of the demo cartridge that ships with the player."""
    from quarnel_play import DEMO_ROM
    return str(DEMO_ROM)


def _demo(**kwargs) -> NESEnv:
    return NESEnv(demo_rom(), **kwargs)


if "quarnel/NES-v0" not in registry:
    register(id="quarnel/NES-v0", entry_point="quarnel_gym.env:NESEnv")
    register(id="quarnel/Demo-v0", entry_point="quarnel_gym:_demo")
