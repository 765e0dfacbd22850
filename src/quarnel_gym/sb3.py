"""NESVecEnv: a quarnel.VectorNES batch as a stable-baselines3 VecEnv.

Importable only where stable-baselines3 is installed. step_async hands the
buttons to the batch's threads and returns; step_wait collects the step,
with the ended episodes' last observations under "terminal_observation"
and "TimeLimit.truncated" for those cut short, as SB3's own VecEnvs give."""
from __future__ import annotations

from typing import Any

import numpy as np

try:
    from stable_baselines3.common.vec_env.base_vec_env import VecEnv
except ImportError as error:  # pragma: no cover - depends on the installation
    raise ImportError("quarnel_gym.sb3 needs stable-baselines3: pip install stable-baselines3") from error

from quarnel_gym.vector import VectorNESEnv


class NESVecEnv(VecEnv):
    """SB3's VecEnv over VectorNESEnv(rom, num_envs, **kwargs) (its keywords)."""

    def __init__(self, rom, num_envs: int | None = None, **kwargs: Any):
        self.env = VectorNESEnv(rom, num_envs, copy=False, **kwargs)
        super().__init__(self.env.num_envs, self.env.single_observation_space, self.env.single_action_space)

    def reset(self) -> np.ndarray:
        observations, _ = self.env.batch.reset()
        return observations.copy()

    def step_async(self, actions: np.ndarray) -> None:
        self.env.batch.step_async(self.env.button_bytes(actions))

    def step_wait(self):
        observations, rewards, terminated, truncated, info = self.env.batch.step_wait()
        dones = terminated | truncated
        infos: list[dict[str, Any]] = [{} for _ in range(self.num_envs)]
        for i in np.flatnonzero(dones):
            infos[i]["terminal_observation"] = info["final_obs"][i].copy()
            infos[i]["TimeLimit.truncated"] = bool(truncated[i] and not terminated[i])
        return observations.copy(), rewards.astype(np.float32), dones, infos

    def close(self) -> None:
        self.env.close()

    def get_attr(self, attr_name: str, indices=None) -> list[Any]:
        return [getattr(self.env, attr_name) for _ in self._get_indices(indices)]

    def set_attr(self, attr_name: str, value: Any, indices=None) -> None:
        setattr(self.env, attr_name, value)

    def env_method(self, method_name: str, *method_args, indices=None, **method_kwargs) -> list[Any]:
        return [getattr(self.env, method_name)(*method_args, **method_kwargs) for _ in self._get_indices(indices)]

    def env_is_wrapped(self, wrapper_class: type, indices=None) -> list[bool]:
        return [False for _ in self._get_indices(indices)]

