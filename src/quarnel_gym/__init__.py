"""quarnel consoles for reinforcement learning: a Gymnasium environment, a
vector environment over quarnel.VectorNES (many consoles stepped natively;
`quarnel_gym.sb3.NESVecEnv` for stable-baselines3), and
Ray actors that run episodes on the machines of a cluster
(`quarnel_gym.ray`, with the `ray` extra).

Registered ids: "quarnel/NES-v0" (give `rom=`) and "quarnel/Demo-v0" (the
demo cartridge). Both take NESEnv's keywords through gymnasium.make.
Uses only quarnel's public API and quarnel_host (whose viewer is the window
of render_mode="human")."""
try:
    from gymnasium.envs.registration import register, registry
except ImportError as error:  # pragma: no cover - depends on the installation
    raise ImportError("quarnel_gym needs gymnasium: pip install 'quarnel[gym]'") from error

from quarnel_gym.env import DEFAULT_ACTIONS, NESEnv, open_console
from quarnel_gym.vector import VectorNESEnv
from quarnel_host import DEMO_ROM

__all__ = ["DEFAULT_ACTIONS", "NESEnv", "VectorNESEnv", "open_console", "demo_rom"]


def demo_rom() -> str:
    """Path of the demo cartridge that ships with quarnel."""
    return str(DEMO_ROM)


def _demo(**kwargs) -> NESEnv:
    return NESEnv(demo_rom(), **kwargs)


if "quarnel/NES-v0" not in registry:
    register(id="quarnel/NES-v0", entry_point="quarnel_gym.env:NESEnv")
    register(id="quarnel/Demo-v0", entry_point="quarnel_gym:_demo")
