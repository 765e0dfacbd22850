"""The module's face: classes, argument conversion, joypad input rules and the stub."""
import ast
import os
import pathlib
import re
import subprocess
import sys

import numpy as np
import pytest

import _quarnel_testing as t
import quarnel


def released_after_strobe(nes, port=0):
    cpu = t.cpu(nes)
    cpu.busWrite(0x4016, 1)
    cpu.busWrite(0x4016, 0)
    return [cpu.busRead(0x4016 + port) & 1 for _ in range(8)]


@pytest.fixture
def nes(workdir):
    return quarnel.NES()


def test_module_defines_its_classes():
    public = {name for name in dir(quarnel) if not name.startswith("_")}
    assert {name for name in public if isinstance(getattr(quarnel, name), type)} == {"NES", "Controller", "VectorNES"}
    # and the table of supported boards, and where a cartridge saves
    assert public == {"NES", "Controller", "VectorNES", "MAPPERS", "saveFolderFor"}
    assert quarnel.__name__ == "quarnel"


def test_counters_are_methods(nes):
    assert callable(nes.frameCount) and callable(nes.cycleCount)
    assert (nes.frameCount(), nes.cycleCount()) == (0, 0)


@pytest.mark.parametrize("states, expected", [
    ([1, 0, 0, 1, 0, 0, 0, 0], [1, 0, 0, 1, 0, 0, 0, 0]),
    ((0, 1, 0, 0, 1, 0, 0, 1), [0, 1, 0, 0, 1, 0, 0, 1]),
    (np.array([1, 1, 0, 0, 0, 0, 1, 0], np.uint8), [1, 1, 0, 0, 0, 0, 1, 0]),
    (np.array([False, False, True, False, False, True, False, False]), [0, 0, 1, 0, 0, 1, 0, 0]),
    (np.array([0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 2.5]), [0, 0, 0, 0, 0, 0, 0, 1]),
    (range(8), [0, 1, 1, 1, 1, 1, 1, 1]),
    ([True, None, 0, 0.0, 2, 0, 0, 0, 1], [1, 0, 0, 0, 1, 0, 0, 0]),  # the ninth is ignored
    ([np.bool_(True), np.bool_(False), 0.5, 0, 0, 0, 0, -1], [1, 0, 1, 0, 0, 0, 0, 1]),
])
def test_update_inputs_conversion(nes, states, expected):
    pad = quarnel.Controller()
    nes.setController(pad, 0)
    pad.updateInputs(states)
    assert released_after_strobe(nes) == expected


@pytest.mark.parametrize("states, error, message", [
    ([1] * 7, ValueError, "needs 8 button states .*got 7"),
    ([1, 0, 0], ValueError, "got 3"),
    (np.zeros(2), ValueError, "got 2"),
    ([1, 1, 1, "x", 1, 1, 1, 1], TypeError, "Start must be a bool or a number, not str 'x'"),
    (["x"] * 8, TypeError, "A must be"),
    ([0, 0, 0, 0, 0, 0, 0, b"1"], TypeError, "Right must be .*bytes"),
    ([0, 0, 0, 0, 0, [1], 0, 0], TypeError, "Down must be .*list"),
    ("10010000", TypeError, "sequence of 8 button states.*not str"),
    ({1, 0}, TypeError, "not set"),
    (None, TypeError, "not NoneType"),
])
def test_update_inputs_errors_change_nothing(nes, states, error, message):
    pad = quarnel.Controller()
    nes.setController(pad, 0)
    pad.updateInputs([0, 1, 0, 0, 0, 0, 0, 0])
    with pytest.raises(error, match=message):
        pad.updateInputs(states)
    assert released_after_strobe(nes) == [0, 1, 0, 0, 0, 0, 0, 0]


def test_new_controller_is_released(nes):
    nes.setController(quarnel.Controller(), 1)
    assert released_after_strobe(nes, 1) == [0] * 8


@pytest.mark.parametrize("args, error", [
    ((None, 0), TypeError), ((quarnel.Controller(), 2), ValueError), ((quarnel.Controller(), -1), ValueError),
    ((quarnel.Controller(), 1.0), TypeError), ((quarnel.Controller(), "0"), TypeError), ((3, 0), TypeError),
])
def test_set_controller_errors_change_no_port(nes, args, error):
    pad = quarnel.Controller()
    pad.updateInputs([1] * 8)
    nes.setController(pad, 0)
    with pytest.raises(error):
        nes.setController(*args)
    assert released_after_strobe(nes) == [1] * 8


@pytest.mark.parametrize("value, paused", [(True, True), (False, False), (None, False), (1, True), (0, False),
                                           (np.bool_(True), True)])
def test_set_paused_conversion(nes, value, paused):
    import time
    nes.setPaused(value)
    nes.start()
    # Wait generously for the first steps; a paused unit takes none.
    ends = time.monotonic() + (0.3 if paused else 20)
    while nes.cycleCount() == 0 and time.monotonic() < ends:
        time.sleep(0.01)
    running = nes.cycleCount() > 0
    nes.stop()
    assert running is not paused


def test_keywords_of_other_names_are_refused(nes, workdir):
    with pytest.raises(TypeError):
        nes.setPaused(p=True)
    with pytest.raises(TypeError):
        nes.setSaveDir(folder=str(workdir))
    with pytest.raises(TypeError):
        nes.saveState(1, slot=1)


def test_per_frame_accepts_none_and_callables(nes):
    class Callable:
        def __init__(self):
            self.calls = 0

        def __call__(self):
            self.calls += 1

    hook = Callable()
    nes.perFrame(hook)
    nes.runFrame()
    nes.perFrame(None)
    nes.runFrame()
    assert hook.calls == 1


# --- The stub ---------------------------------------------------------------------

def stub_methods():
    stub = pathlib.Path(__file__).resolve().parents[1] / "src" / "python" / "quarnel.pyi"
    tree = ast.parse(stub.read_text())
    classes = {node.name: node for node in tree.body if isinstance(node, ast.ClassDef)}
    return {name: [item for item in node.body if isinstance(item, ast.FunctionDef)] for name, node in classes.items()}


PROTOCOL = {"__repr__", "__enter__", "__exit__", "__deepcopy__", "__getstate__", "__setstate__", "__len__"}


def test_stub_matches_the_module():
    methods = stub_methods()
    assert set(methods) == {"NES", "Controller", "VectorNES"}
    for name, functions in methods.items():
        cls = getattr(quarnel, name)
        in_stub = {f.name for f in functions}
        # The protocol methods a class defines itself are in the stub as well.
        in_module = ({attr for attr in dir(cls) if not attr.startswith("_")} | {"__init__"}
                     | (PROTOCOL & set(vars(cls))))
        assert in_stub == in_module, name
        for function in functions:
            assert ast.get_docstring(function), f"{name}.{function.name} has no docstring"


def test_stub_declares_the_version():
    tree = ast.parse((pathlib.Path(__file__).resolve().parents[1] / "src" / "python" / "quarnel.pyi").read_text())
    declared = {node.target.id for node in tree.body if isinstance(node, ast.AnnAssign)}
    assert "__version__" in declared


def test_version_is_the_project_version():
    pyproject = (pathlib.Path(__file__).resolve().parents[1] / "pyproject.toml").read_text()
    version = re.search(r'^version = "([^"]+)"', pyproject, re.M).group(1)
    assert quarnel.__version__ == version


@pytest.mark.parametrize("function, signature", [
    (quarnel.NES.saveState, "saveState(self: quarnel.NES, slot: "),
    (quarnel.NES.loadState, "loadState(self: quarnel.NES, slot: "),
    (quarnel.NES.setPaused, "setPaused(self: quarnel.NES, paused: "),
    (quarnel.NES.setSaveDir, "setSaveDir(self: quarnel.NES, path: "),
    (quarnel.NES.setController, "setController(self: quarnel.NES, controller: quarnel.Controller, port: "),
    (quarnel.NES.perFrame, "perFrame(self: quarnel.NES, callback: "),
    (quarnel.Controller.updateInputs, "updateInputs(self: quarnel.Controller, states: "),
    (quarnel.NES.__init__, "__init__(self: quarnel.NES, rom_name: "),
    (quarnel.NES.__init__, "__init__(self: quarnel.NES, rom_file: "),
    (quarnel.NES.__init__, "__init__(self: quarnel.NES, CLOCK_SPEED: "),
])
def test_parameters_have_names(function, signature):
    assert signature in function.__doc__
    assert "arg0" not in function.__doc__


@pytest.mark.parametrize("owner", [quarnel.NES, quarnel.Controller, quarnel.VectorNES])
def test_every_method_has_a_docstring(owner):
    assert owner.__doc__ and len(owner.__doc__) > 20
    for name in [n for n in dir(owner) if not n.startswith("_")] + ["__init__"]:
        doc = getattr(owner, name).__doc__
        # pybind11 puts a method's signature first and the text after it; a
        # property's doc is the text alone.
        lines = doc.splitlines() if isinstance(vars(owner).get(name), property) else doc.splitlines()[1:]
        text = [line for line in lines if line.strip() and "(self:" not in line]
        assert text, f"{owner.__name__}.{name} has no docstring"


# --- What a type checker sees -------------------------------------------------------

USER_SCRIPT = """\
import pathlib

import numpy as np
import quarnel

nes = quarnel.NES(pathlib.Path("game.nes"), CLOCK_SPEED=0)
pad = quarnel.Controller()
nes.setController(pad, 0)
pad.updateInputs((1, 0, 0, 0, 0, 0, 0, 0))
pad.updateInputs(np.zeros(8, np.uint8))
folder: str = nes.getSaveDir()
version: str = quarnel.__version__
loaded: bool = nes.loadState(1)
nes.saveState("1")
"""


def test_type_checker_finds_the_installed_stub(tmp_path):
    pytest.importorskip("mypy")
    (tmp_path / "user.py").write_text(USER_SCRIPT)
    done = subprocess.run([sys.executable, "-m", "mypy", "--cache-dir", str(tmp_path / "cache"), "user.py"],
                          cwd=tmp_path, capture_output=True, text=True, timeout=600,
                          env={k: v for k, v in os.environ.items() if k != "MYPYPATH"})
    # Exactly the one mistake in the script: a str slot.
    assert 'user.py:14: error: Argument 1 to "saveState" of "NES" has incompatible type "str"' in done.stdout
    assert "Found 1 error" in done.stdout, done.stdout


def test_stubtest_agrees_with_the_module(tmp_path):
    pytest.importorskip("mypy.stubtest")
    allowlist = pathlib.Path(__file__).resolve().parents[1] / ".ci" / "stubtest-allowlist"
    done = subprocess.run([sys.executable, "-m", "mypy.stubtest", "quarnel", "--allowlist", str(allowlist)],
                          cwd=tmp_path, capture_output=True, text=True, timeout=600)
    assert done.returncode == 0, done.stdout + done.stderr
