"""The C++ sources stand on floors, and each file includes only headers of its
own floor or the floors below: the units know nothing of the cartridge
boards, the console nothing of the session around it, and none of them
anything of Python."""
import pathlib
import re

import pytest

SRC = pathlib.Path(__file__).resolve().parents[1] / "src"

# Lowest first. What the compilers spell differently (platform) is under
# everything; the PPU and the APU sit side by side on the CPU, and the
# session and the batch side by side on the console; the test oracle and
# the bindings sit above everything they check or expose.
FLOORS = {"platform": 0, "state": 1, "cpu": 2, "ppu": 3, "apu": 3, "cartridge": 4, "console": 5, "session": 6,
          "batch": 6, "reference": 7, "python": 8}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([a-z_]+)/', re.M)


def sources():
    for folder in FLOORS:
        for path in sorted((SRC / folder).glob("*")):
            if path.suffix in (".h", ".cpp"):
                yield path


@pytest.mark.parametrize("path", list(sources()), ids=lambda p: f"{p.parent.name}/{p.name}")
def test_includes_point_down(path):
    floor = FLOORS[path.parent.name]
    upward = [folder for folder in INCLUDE.findall(path.read_text())
              if FLOORS.get(folder, -1) > floor or (folder != path.parent.name and FLOORS.get(folder) == floor)]
    assert upward == [], f"{path.parent.name}/{path.name} includes from a floor above or beside it: {upward}"


def test_every_source_folder_has_a_floor():
    folders = {p.name for p in SRC.iterdir() if p.is_dir() and any(p.glob("*.cpp")) | any(p.glob("*.h"))}
    assert folders <= set(FLOORS), f"source folders without a floor: {sorted(folders - set(FLOORS))}"
