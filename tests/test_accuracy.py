"""Choosing the model a console runs (accuracy=), its TV system (region=) and
its power-on RAM (ram_seed=): how they are given, what is refused, and that
snapshots, copies and pickles keep them apart."""
import copy
import pickle
import warnings

import pytest

import _quarnel_testing as t
import quarnel
from nesbuild import program

# Counts frames by NMI into $10 and spins; reads $2002 in the loop so the
# picture unit's register path is exercised as well.
SOURCE = """
    LDA #$80
    STA $2000
loop:
    LDA $2002
    INC $11
    JMP loop
nmi:
    INC $10
    RTI
"""


def image(**cartridge):
    return program(SOURCE, nmi="nmi", **cartridge)


def console(data=None, **keywords):
    return quarnel.NES(data if data is not None else image(), quiet=True, **keywords)


def test_the_default_is_the_standard_model_timed_for_ntsc():
    nes = console()
    assert (nes.accuracy, nes.region) == ("standard", "ntsc")
    assert "hardware" not in repr(nes)


@pytest.mark.parametrize("keywords, accuracy, region", [
    ({"accuracy": "hardware"}, "hardware", "ntsc"),
    ({"accuracy": "standard", "region": "ntsc"}, "standard", "ntsc"),
    ({"accuracy": "hardware", "region": "pal"}, "hardware", "pal"),
    ({"accuracy": "hardware", "region": "dendy"}, "hardware", "dendy"),
])
def test_the_model_and_region_given_are_kept(keywords, accuracy, region):
    nes = console(**keywords)
    assert (nes.accuracy, nes.region) == (accuracy, region)
    for word in {accuracy, region} - {"standard", "ntsc"}:
        assert word in repr(nes)


@pytest.mark.parametrize("timing, region", [(0, "ntsc"), (1, "pal"), (2, "ntsc"), (3, "dendy")])
def test_an_nes2_header_names_the_region(timing, region):
    data = image(nes2=bytes([0, 0, 0, 0, timing, 0, 0, 0]))
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)  # the header's region is warned of elsewhere
        assert console(data, accuracy="hardware").region == region
        # The caller's choice wins over the header's, and the standard
        # model is timed for NTSC whatever the header says.
        assert console(data, accuracy="hardware", region="ntsc").region == "ntsc"
        assert console(data).region == "ntsc"


@pytest.mark.parametrize("keywords, error, words", [
    ({"accuracy": "exact"}, ValueError, ["accuracy", "'exact'"]),
    ({"accuracy": "Hardware"}, ValueError, ["accuracy", "'Hardware'"]),
    ({"accuracy": 1}, TypeError, ["accuracy", "1"]),
    ({"region": "secam"}, ValueError, ["region", "'secam'"]),
    ({"region": "pal"}, ValueError, ["region", "'pal'", "hardware"]),
    ({"accuracy": "standard", "region": "dendy"}, ValueError, ["region", "'dendy'", "hardware"]),
    ({"region": 0}, ValueError, ["region", "0"]),
    ({"ram_seed": -1}, ValueError, ["ram_seed", "-1"]),
    ({"ram_seed": 2 ** 64}, ValueError, ["ram_seed", str(2 ** 64)]),
    ({"ram_seed": 1.5}, TypeError, ["ram_seed", "1.5"]),
    ({"ram_seed": True}, TypeError, ["ram_seed", "True"]),
])
def test_bad_keywords_are_refused_by_name_and_value(keywords, error, words):
    for build in (lambda: console(**keywords), lambda: quarnel.NES(quiet=True, **keywords)):
        with pytest.raises(error) as caught:
            build()
        for word in words:
            assert word in str(caught.value)


@pytest.mark.parametrize("accuracy", ["standard", "hardware"])
def test_ram_seed_fills_the_power_on_ram_the_same_way_every_time(accuracy):
    zeros = console(accuracy=accuracy)
    assert not any(zeros.cpuMem()[0x20:0x800])
    a = console(accuracy=accuracy, ram_seed=12345)
    b = console(accuracy=accuracy, ram_seed=12345)
    c = console(accuracy=accuracy, ram_seed=54321)
    ram = bytes(a.cpuMem()[0x20:0x800])
    assert ram == bytes(b.cpuMem()[0x20:0x800]) != bytes(c.cpuMem()[0x20:0x800])
    assert len(set(ram)) > 200  # bytes drawn from the seed, not a fill
    for nes in (a, b):
        for _ in range(5):
            nes.runFrame()
    assert bytes(a.cpuMem()[:0x800]) == bytes(b.cpuMem()[:0x800])


def test_the_largest_seed_is_taken():
    assert any(console(ram_seed=2 ** 64 - 1).cpuMem()[0x20:0x800])


@pytest.mark.parametrize("taken, into, words", [
    ({"accuracy": "hardware"}, {}, ['"hardware" model', '"standard" model']),
    ({}, {"accuracy": "hardware"}, ['"standard" model', '"hardware" model']),
    ({"accuracy": "hardware", "region": "pal"}, {"accuracy": "hardware"}, ["pal", "ntsc"]),
    ({"accuracy": "hardware"}, {"accuracy": "hardware", "region": "dendy"}, ["ntsc", "dendy"]),
])
def test_a_snapshot_restores_only_into_its_own_model_and_region(taken, into, words):
    source = console(**taken)
    for _ in range(3):
        source.runFrame()
    snap = source.snapshot()
    target = console(**into)
    target.runFrame()
    before, picture = target.snapshot(), bytes(target.getImg())
    with pytest.raises(ValueError) as caught:
        target.restore(snap)
    for word in words:
        assert word in str(caught.value)
    assert target.snapshot() == before and bytes(target.getImg()) == picture


def test_a_standard_snapshot_header_is_as_it_always_was():
    # The full format's (version 1) header is as earlier quarnels wrote it;
    # the compact format's differs in the version alone.
    snap = t.fullSnapshot(console())
    assert snap[:4] == b"QSNP" and snap[4:8] == bytes([1, 0, 0, 0])
    hard = console(accuracy="hardware", region="dendy")
    assert t.fullSnapshot(hard)[4:8] == bytes([1, 0, 1, 2])
    assert console().snapshot()[:8] == b"QSNP" + bytes([2, 0, 0, 0])
    assert hard.snapshot()[4:8] == bytes([2, 0, 1, 2])


@pytest.mark.parametrize("word", [bytes([1, 0, 2, 0]), bytes([1, 0, 0, 3]), bytes([3, 0, 0, 0]),
                                  bytes([2, 0, 2, 0])])
def test_a_header_naming_no_known_model_or_region_is_refused(word):
    nes = console()
    snap = bytearray(nes.snapshot())
    snap[4:8] = word
    with pytest.raises(ValueError, match=f"format version {int.from_bytes(word, 'little')} "):
        nes.restore(bytes(snap))


@pytest.mark.parametrize("keywords", [{"accuracy": "hardware"}, {"accuracy": "hardware", "region": "pal"}, {}])
def test_hardware_snapshots_resume_exactly(keywords):
    a = console(**keywords)
    for _ in range(4):
        a.runFrame()
    snap = a.snapshot()
    for _ in range(6):
        a.runFrame()
    b = console(**keywords)
    b.restore(snap)
    for _ in range(6):
        b.runFrame()
    assert bytes(a.getImg()) == bytes(b.getImg())
    assert bytes(a.cpuMem()) == bytes(b.cpuMem())
    assert a.snapshot() == b.snapshot()


@pytest.mark.parametrize("duplicate", [copy.deepcopy, lambda nes: pickle.loads(pickle.dumps(nes))])
def test_copies_keep_the_model_and_region(duplicate):
    nes = console(accuracy="hardware", region="pal")
    for _ in range(3):
        nes.runFrame()
    twin = duplicate(nes)
    assert (twin.accuracy, twin.region) == ("hardware", "pal")
    for each in (nes, twin):
        for _ in range(4):
            each.runFrame()
    assert nes.snapshot() == twin.snapshot()


@pytest.mark.parametrize("accuracy", ["standard", "hardware"])
def test_the_environment_runs_the_model_asked_for(accuracy):
    from quarnel_gym import NESEnv
    env = NESEnv(image(), accuracy=accuracy, observation="ram")
    assert env.nes.accuracy == accuracy
    observation, _ = env.reset(seed=0)
    twin = console(accuracy=accuracy)
    twin.restore(env.start_snapshot)
    for _ in range(3):
        observation, *_ = env.step(0)
    for _ in range(3 * env.frameskip):
        twin.runFrame()
    assert bytes(observation) == bytes(twin.cpuMem()[:0x800])


def test_the_environment_refuses_an_unknown_model():
    from quarnel_gym import NESEnv
    with pytest.raises(ValueError, match="'exact'"):
        NESEnv(image(), accuracy="exact")
