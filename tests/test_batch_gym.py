"""quarnel_gym.VectorNESEnv (a Gymnasium vector environment over
quarnel.VectorNES) and the stable-baselines3 adapter."""
import importlib.util

import numpy as np
import pytest

gym = pytest.importorskip("gymnasium")
from gymnasium.utils.env_checker import data_equivalence  # noqa: E402
from gymnasium.utils.passive_env_checker import check_obs, env_reset_passive_checker  # noqa: E402
from gymnasium.vector import AutoresetMode, SyncVectorEnv  # noqa: E402

from busy_cartridge import cartridge  # noqa: E402
from quarnel_gym import DEFAULT_ACTIONS, NESEnv, VectorNESEnv  # noqa: E402

# The busy cartridge keeps the pad byte at $12 (A in bit 7 ... Right in bit
# 0): holding Right, A and B makes it $C1.
SCENARIO = {"variables": {"pad": {"address": 0x12, "type": "|u1"}},
            "reward": {"variables": {"pad": {"reward": 1}}},
            "done": {"variables": {"pad": {"op": "equal", "reference": 0xC1}}}}


@pytest.fixture(scope="module")
def rom():
    return cartridge(1)


@pytest.mark.parametrize("kwargs", [
    {},
    {"actions": "multibinary", "observation": "grayscale", "size": (84, 84), "stack": 4, "max_pool": True},
    {"observation": "index", "frameskip": 1},
    {"observation": "ram", **SCENARIO},
])
def test_vector_env_passes_the_checkers(rom, kwargs):
    env = VectorNESEnv(rom, 3, **kwargs)
    assert env.metadata["autoreset_mode"] == AutoresetMode.SAME_STEP
    observations, info = env.reset(seed=1)
    check_obs(observations, env.observation_space, "reset")
    assert isinstance(info, dict)
    env.action_space.seed(2)
    for _ in range(20):
        step = env.step(env.action_space.sample())
        check_obs(step[0], env.observation_space, "step")
        assert step[1].shape == step[2].shape == step[3].shape == (3,)
        assert step[2].dtype == step[3].dtype == np.bool_
        for key in step[4]:
            if not key.startswith("_") and key != "final_obs":
                assert len(step[4][key]) == 3, key
        for i in np.flatnonzero(step[4].get("_final_obs", [])):
            assert step[4]["final_obs"][i] in env.single_observation_space
    env.close()


def test_each_sub_env_is_nesenv(rom):
    """The vector environment gives what SyncVectorEnv over NESEnv gives,
    episode ends and resets included."""
    scenario_reward = lambda before, after: float(after[0x12]) - float(before[0x12])  # noqa: E731
    scenario_done = lambda ram: ram[0x12] == 0xC1  # noqa: E731
    sync = SyncVectorEnv([lambda: NESEnv(rom, observation="grayscale", size=(42, 40), frameskip=2,
                                         reward_fn=scenario_reward, terminate_fn=scenario_done)] * 2,
                         autoreset_mode=AutoresetMode.SAME_STEP)
    vector = VectorNESEnv(rom, 2, observation="grayscale", size=(42, 40), frameskip=2, **SCENARIO)
    assert vector.single_observation_space == sync.single_observation_space
    assert vector.single_action_space == sync.single_action_space
    assert data_equivalence(vector.reset()[0], sync.reset()[0])
    a_and_b = DEFAULT_ACTIONS.index(("right", "a", "b"))
    rng = np.random.default_rng(4)
    ends = 0
    for _ in range(60):
        actions = rng.choice([0, 1, 2, a_and_b], size=2)
        ours, theirs = vector.step(actions), sync.step(actions)
        for k in range(4):
            assert data_equivalence(ours[k].astype(theirs[k].dtype), theirs[k], exact=True), k
        if theirs[2].any():
            ends += 1
            assert data_equivalence(ours[4]["_final_obs"], theirs[4]["_final_obs"])
            for i in np.flatnonzero(theirs[4]["_final_obs"]):
                assert data_equivalence(ours[4]["final_obs"][i], theirs[4]["final_obs"][i])
    assert ends > 0
    env_reset_passive_checker(vector)
    vector.close()
    sync.close()


def test_bad_actions_name_the_value(rom):
    env = VectorNESEnv(rom, 2)
    with pytest.raises(ValueError, match=r"actions must be 0-15, not \[3, 16\]"):
        env.step(np.array([3, 16]))
    with pytest.raises(ValueError, match="2 integers"):
        env.step(np.array([3]))


@pytest.mark.skipif(importlib.util.find_spec("stable_baselines3") is None, reason="stable-baselines3 not installed")
def test_stable_baselines3_vec_env(rom):
    from stable_baselines3.common.env_checker import check_env  # noqa: F401
    from stable_baselines3.common.vec_env import VecEnv

    from quarnel_gym.sb3 import NESVecEnv
    env = NESVecEnv(rom, 2, observation="grayscale", size=(84, 84), **SCENARIO)
    assert isinstance(env, VecEnv) and env.num_envs == 2
    observations = env.reset()
    assert observations.shape == (2, 84, 84, 1)
    a_and_b = DEFAULT_ACTIONS.index(("right", "a", "b"))
    env.step_async(np.array([a_and_b, 0]))
    observations, rewards, dones, infos = env.step_wait()
    assert rewards.dtype == np.float32 and dones.shape == (2,)
    for _ in range(10):
        observations, rewards, dones, infos = env.step(np.array([a_and_b, 0]))
        if dones[0]:
            assert infos[0]["terminal_observation"].shape == (84, 84, 1)
    env.close()


@pytest.mark.skipif(importlib.util.find_spec("stable_baselines3") is not None, reason="stable-baselines3 installed")
def test_stable_baselines3_adapter_needs_the_package():
    with pytest.raises(ImportError, match="quarnel_gym.sb3 needs stable-baselines3"):
        import quarnel_gym.sb3  # noqa: F401
