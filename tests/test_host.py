"""quarnel_host, the floor the front ends share: the demo cartridge, quiet
consoles from a path or from bytes, the button names; and the layering
(quarnel_gym stands on it and on quarnel alone)."""
import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import quarnel
import quarnel_host
from busy_cartridge import cartridge


def test_the_demo_cartridge_is_installed_and_named_alike_everywhere():
    assert quarnel_host.DEMO_ROM.is_file()
    assert quarnel_host.DEMO_ROM.read_bytes()[:4] == b"NES\x1a"
    import quarnel_play
    assert quarnel_play.DEMO_ROM == quarnel_host.DEMO_ROM
    gym = pytest.importorskip("quarnel_gym")
    assert gym.demo_rom() == str(quarnel_host.DEMO_ROM)


def test_the_player_keeps_its_names():
    from quarnel_play import console, inputs
    assert console.open_console is quarnel_host.open_console
    assert console.stdout_silenced is quarnel_host.stdout_silenced
    assert inputs.BUTTONS is quarnel_host.BUTTONS
    assert quarnel_host.BUTTONS == ("a", "b", "select", "start", "up", "down", "left", "right")


@pytest.mark.parametrize("kind", ["str", "path", "bytes", "bytearray", "memoryview"])
def test_open_console_from_a_path_or_bytes_runs_the_same(kind, tmp_path):
    image = cartridge(1)
    path = tmp_path / "busy.nes"
    path.write_bytes(image)
    rom = {"str": str(path), "path": path, "bytes": image, "bytearray": bytearray(image),
           "memoryview": memoryview(image)}[kind]
    nes, plain = quarnel_host.open_console(rom), quarnel.NES(str(path))
    for console in (nes, plain):
        for _ in range(12):
            console.runFrame()
    assert np.array_equal(nes.getImg(), plain.getImg())
    assert bytes(nes.cpuMem()[:0x800]) == bytes(plain.cpuMem()[:0x800])


@pytest.mark.parametrize("rom, named", [(12, "int"), (None, "NoneType"), (["a.nes"], "list")])
def test_open_console_names_what_it_cannot_open(rom, named):
    with pytest.raises(TypeError, match=f"rom must be a path or the bytes of an iNES image, not {named}$"):
        quarnel_host.open_console(rom)


def test_open_console_passes_keywords_on(tmp_path):
    path = tmp_path / "busy.nes"
    path.write_bytes(cartridge(1))
    with pytest.raises(TypeError):
        quarnel_host.open_console(path, no_such_keyword=1)


def test_quiet_console_prints_nothing_and_a_loud_one_does(capfd):
    quarnel_host.open_console(quarnel_host.DEMO_ROM)
    assert capfd.readouterr().out == ""
    quarnel_host.open_console(quarnel_host.DEMO_ROM, quiet=False)
    assert capfd.readouterr().out != ""


LAYERING = """
import sys
import quarnel_gym
env = quarnel_gym.NESEnv(quarnel_gym.demo_rom(), render_mode="rgb_array")
env.reset(seed=0)
env.step(0)
env.render()
env.close()
print(sorted(name for name in sys.modules if name.split(".")[0] in ("quarnel_play", "pygame")))
"""


def test_a_human_window_never_imports_the_player(monkeypatch):
    pytest.importorskip("gymnasium")
    pytest.importorskip("pygame")
    script = LAYERING.replace('render_mode="rgb_array"', 'render_mode="human"')
    done = subprocess.run([sys.executable, "-c", textwrap.dedent(script)], capture_output=True, text=True,
                          timeout=120, env={**os.environ, "SDL_VIDEODRIVER": "dummy", "SDL_AUDIODRIVER": "dummy"})
    assert done.returncode == 0, done.stderr
    loaded = done.stdout.strip().splitlines()[-1]
    assert "pygame" in loaded and "quarnel_play" not in loaded


def test_training_never_imports_the_player_or_pygame():
    pytest.importorskip("gymnasium")
    done = subprocess.run([sys.executable, "-c", textwrap.dedent(LAYERING)], capture_output=True, text=True,
                          timeout=120, env={**os.environ, "PYTHONWARNINGS": "error"})
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip().splitlines()[-1] == "[]"
