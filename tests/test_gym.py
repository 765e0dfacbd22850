"""quarnel_gym: the Gymnasium environment over the public quarnel API."""
import numpy as np
import pytest

gym = pytest.importorskip("gymnasium")
from gymnasium.utils.env_checker import check_env  # noqa: E402
from gymnasium.vector import AsyncVectorEnv, SyncVectorEnv  # noqa: E402

from busy_cartridge import cartridge  # noqa: E402
from quarnel_gym import DEFAULT_ACTIONS, NESEnv  # noqa: E402

# The busy cartridge reads joypad 1 every frame into $12, A first, each bit
# shifted in from the right: A is bit 7 ... Right is bit 0. $20 counts NMIs.
BUTTON_BITS = {"a": 0x80, "b": 0x40, "select": 0x20, "start": 0x10, "up": 0x08, "down": 0x04, "left": 0x02,
               "right": 0x01}


@pytest.fixture(scope="module")
def rom():
    return cartridge(1)


WARM_UP = [([], 10)]  # the program's set-up: NMIs (and joypad reads) begin after it


def env_of(rom, **kwargs):
    kwargs.setdefault("start", WARM_UP)
    return NESEnv(rom, **kwargs)


@pytest.mark.parametrize("kwargs", [
    {},
    {"actions": "multibinary", "observation": "grayscale", "downscale": 2},
    {"observation": "ram", "frameskip": 1, "noop_max": 5},
    {"actions": [["a"], ["left", "b"]], "observation": "rgb", "downscale": 4, "render_mode": "rgb_array"},
])
def test_check_env_passes(rom, kwargs, monkeypatch):
    # Made by id, so the checker can try the other render modes too ("human"
    # in SDL's dummy window).
    monkeypatch.setenv("SDL_VIDEODRIVER", "dummy")
    monkeypatch.setenv("SDL_AUDIODRIVER", "dummy")
    env = gym.make("quarnel/NES-v0", rom=rom, start=WARM_UP, **kwargs).unwrapped
    check_env(env, skip_render_check=kwargs.get("render_mode") is None)
    env.close()


@pytest.mark.parametrize("observation, downscale, shape", [
    ("rgb", 1, (240, 256, 3)), ("rgb", 2, (120, 128, 3)), ("grayscale", 1, (240, 256)),
    ("grayscale", 8, (30, 32)), ("ram", 1, (2048,)),
])
def test_observation_spaces(rom, observation, downscale, shape):
    env = env_of(rom, observation=observation, downscale=downscale)
    assert env.observation_space.shape == shape and env.observation_space.dtype == np.uint8
    obs, _ = env.reset(seed=0)
    assert obs.shape == shape and obs.dtype == np.uint8
    obs, *_ = env.step(0)
    assert obs.shape == shape and obs.dtype == np.uint8


def test_observations_are_the_picture_its_luma_and_the_ram(rom):
    rgb, gray, ram = (env_of(rom, observation=o) for o in ("rgb", "grayscale", "ram"))
    small = env_of(rom, observation="rgb", downscale=2)
    for env in (rgb, gray, ram, small):
        env.reset(seed=1)
    for _ in range(6):
        outs = [env.step(9)[0] for env in (rgb, gray, ram, small)]
    picture, luma, memory, half = outs
    assert np.array_equal(picture, rgb.nes.getImg())
    assert np.array_equal(memory, rgb.nes.cpuMem()[:2048])
    assert np.array_equal(half, picture[::2, ::2])
    r, g, b = (picture[..., i].astype(np.float64) for i in range(3))
    expected = np.floor((0.299 * r + 0.587 * g + 0.114 * b) + 0.5)
    assert np.array_equal(luma, expected.astype(np.uint8))
    assert len(np.unique(luma)) > 3


@pytest.mark.parametrize("combo", [("right",), ("right", "a"), ("start",), ("left", "a", "b"), ()])
def test_default_discrete_actions_press_their_buttons(rom, combo):
    env = env_of(rom, frameskip=2)
    env.reset(seed=0)
    env.step(DEFAULT_ACTIONS.index(combo))
    assert env.nes.cpuMem()[0x12] == sum(BUTTON_BITS[b] for b in combo)


@pytest.mark.parametrize("states, value", [
    ([1, 0, 0, 0, 0, 0, 0, 0], 0x80), ([0, 0, 0, 0, 0, 0, 0, 1], 0x01),
    ([1, 1, 1, 1, 1, 1, 1, 1], 0xFF), (np.array([0, 1, 0, 1, 0, 0, 1, 0]), 0x52),
])
def test_multibinary_actions_press_their_buttons(rom, states, value):
    env = env_of(rom, actions="multibinary", frameskip=2)
    env.reset(seed=0)
    env.step(states)
    assert env.nes.cpuMem()[0x12] == value


def test_user_action_list(rom):
    env = env_of(rom, actions=[["a", "b"], "down", []], frameskip=2)
    assert env.action_space == gym.spaces.Discrete(3)
    env.reset(seed=0)
    values = []
    for action in (0, 1, 2, np.int64(0)):
        env.step(action)
        values.append(int(env.nes.cpuMem()[0x12]))
    assert values == [0xC0, 0x04, 0x00, 0xC0]


@pytest.mark.parametrize("kwargs, action, words", [
    ({}, len(DEFAULT_ACTIONS), ["outside", str(len(DEFAULT_ACTIONS))]),
    ({}, -1, ["outside"]),
    ({}, 1.5, ["integer"]),
    ({}, "a", ["integer"]),
    ({}, True, ["integer"]),
    ({"actions": "multibinary"}, [1, 0, 1], ["eight"]),
    ({"actions": "multibinary"}, [2, 0, 0, 0, 0, 0, 0, 0], ["0/1"]),
    ({"actions": "multibinary"}, 3, ["eight"]),
])
def test_bad_actions_are_refused(rom, kwargs, action, words):
    env = env_of(rom, **kwargs)
    env.reset(seed=0)
    before = env.nes.snapshot()
    with pytest.raises(ValueError) as error:
        env.step(action)
    for word in words:
        assert word in str(error.value)
    assert env.nes.snapshot() == before  # no frame ran


@pytest.mark.parametrize("kwargs, error, words", [
    ({"actions": [["a", "jump"]]}, ValueError, ["jump", "actions[0]"]),
    ({"actions": []}, ValueError, ["actions"]),
    ({"frameskip": 0}, ValueError, ["frameskip"]),
    ({"observation": "pixels"}, ValueError, ["pixels"]),
    ({"downscale": 3}, ValueError, ["downscale"]),
    ({"render_mode": "ansi"}, ValueError, ["ansi"]),
    ({"start": [(["turbo"], 3)]}, ValueError, ["turbo", "start[0]"]),
])
def test_bad_options_are_refused(rom, kwargs, error, words):
    with pytest.raises(error) as raised:
        env_of(rom, **kwargs)
    for word in words:
        assert word in str(raised.value)


def test_rom_that_cannot_be_loaded(tmp_path):
    missing = tmp_path / "missing.nes"
    with pytest.raises(FileNotFoundError, match="missing.nes"):
        NESEnv(str(missing))
    with pytest.raises(ValueError, match="iNES"):
        NESEnv(b"not a cartridge at all, just some bytes")
    with pytest.raises(TypeError, match="rom"):
        NESEnv(42)


def test_snapshot_of_another_cartridge_is_refused_by_reset(rom):
    env = env_of(rom)
    other = env_of(cartridge(2))
    with pytest.raises(ValueError, match="another cartridge"):
        env.reset(seed=0, options={"snapshot": other.start_snapshot})


def test_start_sequence_and_reset_restore_the_start_snapshot(rom):
    env = env_of(rom, start=WARM_UP + [(["start"], 3), ([], 2)])
    first, _ = env.reset(seed=0)
    # The buttons of the start sequence reached the program: its last read
    # of the joypad during the three frames with Start held.
    ram = env.nes.cpuMem()
    assert ram[0x12] == 0 and ram[0x20] >= 8
    for _ in range(5):
        env.step(7)
    again, _ = env.reset(seed=0)
    assert np.array_equal(first, again)
    assert env.nes.snapshot() == env.start_snapshot


def test_start_sequence_presses_its_buttons(rom):
    env = env_of(rom, start=WARM_UP + [(["start", "up"], 3)])
    env.reset(seed=0)
    assert env.nes.cpuMem()[0x12] == BUTTON_BITS["start"] | BUTTON_BITS["up"]


def test_reward_and_termination_from_ram(rom):
    env = env_of(rom, frameskip=3,
                 reward_fn=lambda before, after: float((int(after[0x20]) - int(before[0x20])) % 256),
                 terminate_fn=lambda ram: ram[0x20] >= 30)
    env.reset(seed=0)
    steps, rewards, terminated = 0, [], False
    while not terminated:
        _, reward, terminated, truncated, info = env.step(0)
        rewards.append(reward)
        steps += 1
        assert steps < 50 and not truncated
    assert set(rewards) == {3.0}  # one NMI per frame
    assert env.nes.cpuMem()[0x20] >= 30 and env.nes.cpuMem()[0x20] - 3 < 30


def test_default_reward_and_termination(rom):
    env = env_of(rom)
    env.reset(seed=0)
    for _ in range(20):
        _, reward, terminated, truncated, _ = env.step(8)
        assert (reward, terminated, truncated) == (0.0, False, False)


def run(env, seed, actions):
    obs, _ = env.reset(seed=seed)
    out = [obs]
    for a in actions:
        out.append(env.step(a)[0])
    return np.stack(out)


def test_deterministic_for_a_seed(rom):
    actions = [3, 7, 7, 1, 0, 12, 8, 8]
    a, b = env_of(rom, noop_max=30), env_of(rom, noop_max=30)
    assert np.array_equal(run(a, 5, actions), run(b, 5, actions))
    assert np.array_equal(run(a, 5, actions), run(a, 5, actions))
    # noop_max draws the start from the seed: some seed starts elsewhere.
    assert any(not np.array_equal(run(a, 5, actions), run(a, s, actions)) for s in range(6, 12))


def test_make_by_id(rom, tmp_path):
    path = tmp_path / "busy.nes"
    path.write_bytes(rom)
    env = gym.make("quarnel/NES-v0", rom=str(path), observation="ram", max_episode_steps=3)
    env.reset(seed=0)
    results = [env.step(0) for _ in range(3)]
    assert [r[3] for r in results] == [False, False, True]  # the time limit truncates
    env.close()
    demo = gym.make("quarnel/Demo-v0", observation="grayscale", downscale=2)
    obs, _ = demo.reset(seed=0)
    assert obs.shape == (120, 128)
    demo.close()


@pytest.mark.parametrize("vector", [SyncVectorEnv, AsyncVectorEnv])
def test_vector_envs_match_single_envs(rom, vector):
    kwargs = {"observation": "grayscale", "downscale": 4, "noop_max": 20, "start": WARM_UP}
    envs = vector([lambda: NESEnv(rom, **kwargs) for _ in range(2)])
    try:
        seeds = [3, 4]
        obs, _ = envs.reset(seed=seeds)
        plan = [[1, 8], [7, 2], [0, 0], [9, 10]]
        got = [obs]
        for actions in plan:
            obs, rewards, terminated, truncated, _ = envs.step(np.array(actions))
            got.append(obs)
    finally:
        envs.close()
    got = np.stack(got)
    for i, seed in enumerate(seeds):
        single = env_of(rom, **kwargs)
        # The vector env seeds env i with seeds[i].
        expected = run(single, seed, [step[i] for step in plan])
        assert np.array_equal(got[:, i], expected)


def test_rgb_array_render(rom):
    env = env_of(rom, render_mode="rgb_array")
    env.reset(seed=0)
    env.step(0)
    picture = env.render()
    assert picture.shape == (240, 256, 3)
    assert np.array_equal(picture, env.nes.getImg())
    env.step(0)
    assert not np.shares_memory(picture, env.nes.getImg())


def test_human_render_draws_the_picture_in_a_window(rom, monkeypatch):
    pygame = pytest.importorskip("pygame")
    monkeypatch.setenv("SDL_VIDEODRIVER", "dummy")
    monkeypatch.setenv("SDL_AUDIODRIVER", "dummy")
    env = env_of(rom, render_mode="human", scale=2, frameskip=2)
    try:
        env.reset(seed=0)
        for _ in range(4):
            env.step(9)
        shown = pygame.surfarray.array3d(pygame.display.get_surface()).swapaxes(0, 1)
        factor = min(shown.shape[0] // 240, shown.shape[1] // 256)
        assert factor >= 1
        top, left = (shown.shape[0] - 240 * factor) // 2, (shown.shape[1] - 256 * factor) // 2
        drawn = shown[top:top + 240 * factor:factor, left:left + 256 * factor:factor]
        assert np.array_equal(drawn, env.nes.getImg())
        # The agent, not the window's own joypads, drives port 0.
        assert env.nes.cpuMem()[0x12] == BUTTON_BITS["right"] | BUTTON_BITS["a"]
    finally:
        env.close()
    assert not pygame.display.get_init()


@pytest.mark.parametrize("options", ["x", 5, [1], [], ""])
def test_reset_options_must_be_a_mapping(rom, options):
    env = env_of(rom)
    with pytest.raises(TypeError, match=f"mapping or None, not {type(options).__name__}"):
        env.reset(options=options)
    env.reset(options={})
    env.reset(options=None)
