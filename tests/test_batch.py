"""quarnel.VectorNES: many consoles stepped by native threads, each giving
exactly what a single quarnel.NES gives with the same buttons held."""
import math
from fractions import Fraction

import numpy as np
import pytest

import quarnel
from busy_cartridge import cartridge
from nesbuild import program

# The busy cartridge reads joypad 1 every frame into $12, A shifted in first:
# A ends in bit 7 ... Right in bit 0, so all eight held reads $FF.
PAD = 0x12
ALL_HELD = 0xFF
PAD_VARIABLES = {"pad": {"address": PAD, "type": "|u1"}, "nmis": {"address": 0x20, "type": "|u1"}}
PAD_DONE = {"variables": {"pad": {"op": "equal", "reference": ALL_HELD}}, "condition": "any"}
PAD_REWARD = {"variables": {"pad": {"reward": 0.5}, "nmis": {"reward": -2}}}


def buttons(byte: int) -> list[bool]:
    """The eight joypad states of a button byte, bit 0 (A) first."""
    return [bool(byte >> b & 1) for b in range(8)]


def random_actions(rng, n, steps, pairs):
    """Random button bytes, with all eight held (an episode's end on the busy
    cartridge) often enough that episodes end many times."""
    shape = (steps, n, 2) if pairs else (steps, n)
    actions = rng.integers(0, 256, shape)
    ends = rng.random((steps, n)) < 0.03
    (actions[..., 0] if pairs else actions)[ends] = ALL_HELD
    return actions


class Single:
    """One quarnel.NES stepped as a console of the batch is meant to be."""

    def __init__(self, rom, accuracy):
        self.nes = quarnel.NES(rom, quiet=True, accuracy=accuracy)
        self.pads = [quarnel.Controller(), quarnel.Controller()]
        self.nes.setController(self.pads[0], 0)
        self.nes.setController(self.pads[1], 1)
        self.start = self.nes.snapshot()
        # Episodes begin at a restore of the start state, as the batch's do
        # (the hardware model's picture at power-on is then the one its
        # caches describe).
        self.nes.restore(self.start)
        self.ram = self.nes.cpuMem()[:2048]
        self.picture = self.nes.getImg()
        self.before = self.values()

    def values(self):
        return int(self.ram[PAD]), int(self.ram[0x20])

    def step(self, action, frameskip):
        first, second = (action, 0) if np.ndim(action) == 0 else action
        self.pads[0].updateInputs(buttons(int(first)))
        self.pads[1].updateInputs(buttons(int(second)))
        for _ in range(frameskip):
            self.nes.runFrame()
        after = self.values()
        reward = 0.5 * (after[0] - self.before[0]) - 2 * (after[1] - self.before[1])
        self.before = after
        return reward, after[0] == ALL_HELD

    def restart(self):
        self.nes.restore(self.start)
        self.before = self.values()


@pytest.mark.parametrize("accuracy,threads,pairs", [
    ("standard", 1, False),
    ("standard", 2, True),
    ("hardware", 1, True),
    ("hardware", 2, False),
])
def test_each_console_matches_a_single_nes(accuracy, threads, pairs):
    n, steps = 16, 600
    # Two cartridges (NROM and MMC3) in turn: one ROM per console.
    roms = [cartridge(0), cartridge(4)] * (n // 2)
    batch = quarnel.VectorNES(roms, threads=threads, accuracy=accuracy, ram=True, audio=True,
                              variables=PAD_VARIABLES, reward=PAD_REWARD, done=PAD_DONE)
    assert batch.threads == threads and len(batch) == n
    singles = [Single(rom, accuracy) for rom in roms]
    obs, _ = batch.reset()
    for i, single in enumerate(singles):
        np.testing.assert_array_equal(obs[i], single.nes.getImg())
    actions = random_actions(np.random.default_rng(7 + threads), n, steps, pairs)
    ended = 0
    for t in range(steps):
        obs, rewards, terminated, truncated, info = batch.step(actions[t])
        assert not truncated.any()
        for i, single in enumerate(singles):
            reward, done = single.step(actions[t, i], 1)
            where = f"console {i} at step {t}"
            assert rewards[i] == reward, where
            assert bool(terminated[i]) == done, where
            assert np.array_equal(info["audio"][i, :info["audio_count"][i]], single.nes.drainAudio()), where
            if done:
                ended += 1
                assert info["_final_obs"][i] and np.array_equal(info["final_obs"][i], single.picture), where
                single.restart()
            assert np.array_equal(info["ram"][i], single.ram), where
            assert np.array_equal(obs[i], single.picture), where
            assert info["pad"][i] == single.before[0]
    assert ended >= 50  # the episodes did end, and restarted, many times
    assert batch.ram().tolist() == [list(s.ram) for s in singles]
    batch.close()


def test_frameskip_steps_and_async_steps_agree():
    rom = cartridge(1)
    actions = random_actions(np.random.default_rng(3), 4, 40, False)
    one = quarnel.VectorNES(rom, 4, threads=1, frameskip=3, observation="index", ram=True)
    other = quarnel.VectorNES(rom, 4, threads=2, frameskip=3, observation="index", ram=True)
    single = Single(rom, "standard")
    for t in range(40):
        other.step_async(actions[t])
        # Python goes on while the consoles run; then the step ends.
        first = one.step(actions[t])
        second = other.step_wait()
        np.testing.assert_array_equal(first[0], second[0])
        np.testing.assert_array_equal(first[4]["ram"], second[4]["ram"])
        single.step(actions[t, 0], 3)
        np.testing.assert_array_equal(first[4]["ram"][0], single.ram)
        # Palette indices through the console's palette are its picture.
        np.testing.assert_array_equal(single.nes.colorLookup()[first[0][0]], single.nes.getImg())


# --- observations -----------------------------------------------------------------------

@pytest.mark.parametrize("observation,size,frameskip,max_pool", [
    ("grayscale", (84, 84), 4, True),
    ("grayscale", (84, 84), 4, False),
    ("grayscale", None, 2, True),
    ("rgb", (60, 70), 3, True),
    ("rgb", None, 1, False),
    ("grayscale", (240, 256), 1, False),
    ("grayscale", (7, 250), 2, False),
])
def test_observations_match_nesenv_byte_for_byte(observation, size, frameskip, max_pool):
    gym_env = pytest.importorskip("quarnel_gym.env")
    rom = cartridge(4)
    env = gym_env.NESEnv(rom, actions="multibinary", observation=observation, size=size, frameskip=frameskip,
                         max_pool=max_pool)
    batch = quarnel.VectorNES(rom, 2, observation=observation, size=size, frameskip=frameskip, max_pool=max_pool,
                              stack=3)
    first, _ = env.reset()
    obs, _ = batch.reset()
    assert obs.shape == (2, 3) + env.observation_space.shape == (2,) + batch.observation_shape
    history = [first] * 3
    rng = np.random.default_rng(5)
    for _ in range(30):
        byte = int(rng.integers(0, 256))
        picture, *_ = env.step(np.array(buttons(byte), np.int8))
        history = history[1:] + [picture]
        obs, *_ = batch.step(np.array([byte, byte]))
        np.testing.assert_array_equal(obs[0], np.stack(history))  # newest last
        np.testing.assert_array_equal(obs[1], obs[0])


def area_mean(values, height, width, unit=1):
    """Each output pixel's mean of the input area it covers, partly covered
    pixels counted by the part inside, in steps of 1/unit, rounded half up:
    worked out with exact fractions, one output pixel at a time."""
    rows, columns = values.shape[:2]

    def overlaps(i, target, source):
        low, high = Fraction(i * source, target), Fraction((i + 1) * source, target)
        spans = ((j, min(high, j + 1) - max(low, j)) for j in range(source))
        return [(j, part) for j, part in spans if part > 0]

    out = np.zeros((height, width) + values.shape[2:], np.int64)
    for i in range(height):
        ys = overlaps(i, height, rows)
        for o in range(width):
            xs = overlaps(o, width, columns)
            area = sum(a for _, a in ys) * sum(b for _, b in xs)
            for c in np.ndindex(values.shape[2:]):
                total = sum(a * b * int(values[(y, x) + c]) for y, a in ys for x, b in xs)
                out[(i, o) + c] = math.floor(total / area / unit + Fraction(1, 2))
    return out


@pytest.mark.parametrize("observation,size", [("grayscale", (3, 5)), ("rgb", (2, 3))])
def test_area_average_against_exact_fractions(observation, size):
    rom = cartridge(0)
    batch = quarnel.VectorNES(rom, observation=observation, size=size, frameskip=30)
    obs, *_ = batch.step(np.array([0x81]))
    single = Single(rom, "standard")
    single.step(0x81, 30)
    picture = single.nes.getImg().astype(np.int64)
    assert len(np.unique(picture)) > 2  # a picture with something on it
    if observation == "grayscale":
        expected = area_mean((picture @ [299, 587, 114])[..., None], *size, unit=1000)
    else:
        expected = area_mean(picture, *size)
    assert obs[0].tolist() == expected.tolist()


# --- episodes ---------------------------------------------------------------------------

# Bytes stored at $00-$07 at reset, then a frame counter at $10 from NMI.
BYTES = [0x34, 0x12, 0xFE, 0x12, 0x34, 0x80, 0x00, 0x00]
STORE_AND_COUNT = program("\n".join(f"LDA #${b:02X}\nSTA ${a:02X}" for a, b in enumerate(BYTES)) + """
    wait: BIT $2002
        BPL wait
        LDA #$80
        STA $2000
    spin: JMP spin
    nmi: INC $10
        RTI
""", nmi="nmi")


@pytest.mark.parametrize("type_,address,value", [
    ("|u1", 0, 0x34),
    ("<u2", 0, 0x1234),
    (">u2", 0, 0x3412),
    ("|i1", 2, -2),
    ("<i2", 2, 0x12FE),
    (">i2", 2, -494),  # $FE12
    (">d2", 3, 1234),
    ("<d2", 3, 3412),
    ("|d1", 1, 12),
    ("<u4", 4, 0x00008034),
    (">i4", 5, -0x80000000),
    (">u3", 0, 0x3412FE),
])
def test_variable_types(type_, address, value):
    batch = quarnel.VectorNES(STORE_AND_COUNT, variables={"v": {"address": address, "type": type_}})
    _, _, _, _, info = batch.step(np.zeros(1, np.uint8))
    assert info["v"].tolist() == [value]


def test_reward_and_done_from_memory():
    counter = {"frames": {"address": 0x10, "type": "|u1"}, "fixed": {"address": 0, "type": "|u1"}}
    batch = quarnel.VectorNES(STORE_AND_COUNT, 3, frameskip=2, variables=counter,
                              reward={"variables": {"frames": {"reward": 1.5}, "fixed": {"reward": 100}}},
                              done={"variables": {"frames": {"op": "greater-or-equal", "reference": 9},
                                                  "fixed": {"op": "equal", "reference": 0x34}},
                                    "condition": "all"}, max_steps=100)
    single = quarnel.NES(STORE_AND_COUNT, quiet=True)
    start = single.snapshot()
    memory = single.cpuMem()
    before = (0, 0)  # $10 and $00 at power-on
    ends = 0
    for _ in range(30):
        _, rewards, terminated, truncated, info = batch.step(np.zeros(3, np.uint8))
        single.runFrame()
        single.runFrame()
        after = (int(memory[0x10]), int(memory[0]))
        assert rewards.tolist() == [1.5 * (after[0] - before[0]) + 100 * (after[1] - before[1])] * 3
        assert terminated.tolist() == [after[0] >= 9 and after[1] == 0x34] * 3 and not truncated.any()
        if terminated[0]:
            ends += 1
            single.restore(start)
            after = (int(memory[0x10]), int(memory[0]))
        assert info["frames"].tolist() == [after[0]] * 3 and info["fixed"].tolist() == [after[1]] * 3
        before = after
    assert ends >= 4


@pytest.mark.parametrize("done,expected", [
    ({"variables": {"a": {"op": "greater-than", "reference": 2}, "b": {"op": "equal", "reference": 7}},
      "condition": "any"}, True),
    ({"variables": {"a": {"op": "greater-than", "reference": 2}, "b": {"op": "equal", "reference": 7}},
      "condition": "all"}, False),
    ({"variables": {"a": {"op": "less-or-equal", "reference": 0x34}}}, True),
    ({"variables": {"a": {"op": "not-equal", "reference": 0x34}}}, False),
    ({"variables": {"b": {"op": "negative"}}}, True),
    ({"variables": {"b": {"op": "zero"}}}, False),
    ({"variables": {"a": {"op": "positive"}, "b": {"op": "nonzero"}}, "condition": "all"}, True),
    ({"variables": {"a": {"op": "less-than", "reference": 0x34}}}, False),
    ({"variables": {"a": {"op": "greater-or-equal", "reference": 0x34}}}, True),
])
def test_done_conditions(done, expected):
    variables = {"a": {"address": 0, "type": "|u1"}, "b": {"address": 2, "type": "|i1"}}
    batch = quarnel.VectorNES(STORE_AND_COUNT, variables=variables, done=done, auto_reset=False)
    _, _, terminated, _, info = batch.step(np.zeros(1, np.uint8))
    assert terminated.tolist() == [expected] and "final_obs" not in info


def test_ram_observation_keeps_the_last_ram_of_an_ended_episode():
    rom = cartridge(0)
    batch = quarnel.VectorNES(rom, 2, observation="ram", variables=PAD_VARIABLES, done=PAD_DONE)
    single = Single(rom, "standard")
    ended = 0
    for byte in [1, 2, ALL_HELD, 4, 5, ALL_HELD, ALL_HELD, 6] * 3:
        obs, _, terminated, _, info = batch.step(np.array([byte, 0]))
        _, done = single.step(byte, 1)
        assert terminated[0] == done and not terminated[1]
        if done:
            ended += 1
            assert info["_final_obs"].tolist() == [True, False]
            assert info["final_obs"][0].tolist() == single.ram.tolist()  # the ended episode's RAM
            single.restart()
        assert obs[0].tolist() == single.ram.tolist()  # the new episode's
    assert ended >= 3  # each after the program's set-up frames


def test_truncation_and_start_state():
    batch = quarnel.VectorNES(STORE_AND_COUNT, 2, variables={"f": {"address": 0x10}}, max_steps=5)
    nes = quarnel.NES(STORE_AND_COUNT, quiet=True)
    for _ in range(20):
        nes.runFrame()
    later = nes.snapshot()
    batch.set_start(1, later)  # the episode under way goes on
    fresh = quarnel.NES(STORE_AND_COUNT, quiet=True)
    expected = []
    for _ in range(5):
        fresh.runFrame()
        expected.append([int(fresh.cpuMem()[0x10])] * 2)
    expected[-1] = [0, int(nes.cpuMem()[0x10])]  # both cut short: console 1 restarts 20 frames on
    for _ in range(4):
        nes.runFrame()
        expected.append([expected[len(expected) - 5][0], int(nes.cpuMem()[0x10])])
    for t in range(9):
        _, _, terminated, truncated, info = batch.step(np.zeros(2, np.uint8))
        assert truncated.tolist() == [t == 4] * 2 and not terminated.any()
        assert info["f"].tolist() == expected[t], t
    nes.restore(later)
    obs, info = batch.reset(1)
    np.testing.assert_array_equal(obs[1], nes.getImg())
    assert batch.ram()[1].tolist() == nes.cpuMem()[:2048].tolist()
    assert info["f"].tolist() == [expected[8][0], int(nes.cpuMem()[0x10])]


def test_restore_and_snapshot_round_trip():
    rom = cartridge(0)
    batch = quarnel.VectorNES(rom, 3, ram=True)
    for _ in range(5):
        batch.step(np.arange(3))
    saved = batch.snapshot(2)
    nes = quarnel.NES(rom, quiet=True)
    nes.restore(saved)  # the bytes NES.snapshot makes
    assert nes.snapshot() == saved
    batch.restore(0, saved)
    assert batch.ram()[0].tolist() == batch.ram()[2].tolist()
    _, _, _, _, info = batch.step(np.array([9, 1, 9]))
    np.testing.assert_array_equal(info["ram"][0], info["ram"][2])


# --- errors -----------------------------------------------------------------------------

@pytest.fixture(scope="module")
def small():
    return quarnel.VectorNES(cartridge(0), 3, threads=2, observation="grayscale", size=(10, 10))


@pytest.mark.parametrize("actions,error,message", [
    (np.zeros(2, np.uint8), ValueError, r"shape \(3,\) or \(3, 2\) for 3 consoles, not \(2,\)"),
    (np.zeros((3, 3), np.uint8), ValueError, r"not \(3, 3\)"),
    (np.zeros(3, np.float32), TypeError, "dtype float32"),
    (np.array([0, 256, 0]), ValueError, "console 1 has 256"),
    (np.array([[0, 0], [0, -1], [0, 0]]), ValueError, "console 1 has -1"),
    ("abc", TypeError, "dtype <U3"),
])
def test_bad_actions(small, actions, error, message):
    with pytest.raises(error, match=message):
        small.step(actions)


@pytest.mark.parametrize("kwargs,message", [
    ({"observation": "pixels"}, "observation must be .* not 'pixels'"),
    ({"observation": "grayscale", "size": (0, 84)}, r"size must be .* not \(0, 84\)"),
    ({"observation": "grayscale", "size": (84, 300)}, r"not \(84, 300\)"),
    ({"observation": "grayscale", "size": 84}, "not 84"),
    ({"observation": "index", "size": (84, 84)}, "does not apply to observation='index'"),
    ({"observation": "index", "max_pool": True}, "max_pool"),
    ({"observation": "ram", "stack": 4}, "stack=4"),
    ({"stack": 0}, "stack must be 1-64 pictures, not 0"),
    ({"frameskip": 0}, "frameskip must be 1-1000 frames, not 0"),
    ({"threads": 0}, "threads must be 1-1024, not 0"),
    ({"n": 3, "roms_list": 2}, "roms lists 2 ROMs for n=3 consoles"),
    ({"variables": {"x": {"address": 0x10000}}}, r"variables\['x'\]\[\"address\"\] must be \$0000-\$FFFF, not 65536"),
    ({"variables": {"x": {"address": 0, "type": "<f4"}}}, "not '<f4'"),
    ({"variables": {"x": {"address": 0, "type": "|u2"}}}, "'|' .* is for one byte"),
    ({"reward": {"variables": {"y": {"reward": 1}}}}, "names the variable 'y'"),
    ({"variables": {"x": {"address": 0}}, "done": {"variables": {"x": {"op": "about"}}}}, "not 'about'"),
    ({"variables": {"x": {"address": 0}}, "done": {"variables": {"x": {"op": "equal"}}}}, "no \"reference\""),
    ({"variables": {"x": {"address": 0}}, "done": {"variables": {}, "condition": "most"}}, "not 'most'"),
    ({"accuracy": "exact"}, "accuracy must be"),
])
def test_bad_arguments(kwargs, message):
    rom = cartridge(0)
    roms = [rom] * kwargs.pop("roms_list", 1)
    with pytest.raises(ValueError, match=message):
        quarnel.VectorNES(roms if len(roms) > 1 else rom, **kwargs)


def test_bad_roms(tmp_path):
    with pytest.raises(FileNotFoundError, match="missing.nes"):
        quarnel.VectorNES(str(tmp_path / "missing.nes"))
    with pytest.raises(ValueError, match="not an iNES image"):
        quarnel.VectorNES([cartridge(0), b"NES\x1a"])
    with pytest.raises(TypeError, match=r"roms\[1\] must be a path or an iNES image's bytes, not int"):
        quarnel.VectorNES([cartridge(0), 5])


def test_snapshot_of_another_cartridge_is_refused(small):
    other = quarnel.NES(cartridge(4), quiet=True).snapshot()
    before = small.ram()
    with pytest.raises(ValueError, match=r"restore\(1\): snapshot is of another cartridge"):
        small.restore(1, other)
    with pytest.raises(ValueError, match=r"set_start\(2\): snapshot is of another cartridge"):
        small.set_start(2, other)
    with pytest.raises(ValueError, match=r"snapshot is of the \"hardware\" model"):
        small.restore(0, quarnel.NES(cartridge(0), quiet=True, accuracy="hardware").snapshot())
    with pytest.raises(IndexError, match="console 3 is outside 0-2"):
        small.snapshot(3)
    assert (small.ram() == before).all()


def test_calls_while_an_async_step_is_pending(small):
    small.step_async(np.zeros(3, np.uint8))
    for call in (lambda: small.step(np.zeros(3, np.uint8)), lambda: small.step_async(np.zeros(3, np.uint8)),
                 small.reset, small.ram, lambda: small.snapshot(0)):
        with pytest.raises(ValueError, match="a step_async is pending; call step_wait"):
            call()
    small.step_wait()
    with pytest.raises(ValueError, match="no step_async is pending"):
        small.step_wait()


def test_closed_batch_refuses_steps():
    batch = quarnel.VectorNES(cartridge(0), 2)
    batch.step_async(np.zeros(2, np.uint8))
    batch.close()
    assert batch.closed
    with pytest.raises(ValueError, match="step: the VectorNES is closed"):
        batch.step(np.zeros(2, np.uint8))
    batch.close()


CLOSE_WHILE_RUNNING = """
import sys, numpy as np, quarnel
sys.path.insert(0, {tests!r})
from busy_cartridge import cartridge
batch = quarnel.VectorNES(cartridge(4), 8, threads=2, frameskip=400, accuracy="hardware")
batch.step_async(np.zeros(8, np.uint8))
{end}
print("ended")
"""


@pytest.mark.parametrize("end", ["batch.close()", "del batch", "pass  # left to interpreter exit"])
def test_closing_while_running_does_not_hang(end):
    import pathlib
    import subprocess
    import sys
    script = CLOSE_WHILE_RUNNING.format(tests=str(pathlib.Path(__file__).parent), end=end)
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert done.stdout == "ended\n"
