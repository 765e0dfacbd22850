"""The module's face: classes, argument conversion, joypad input rules and the stub."""
import ast
import pathlib

import numpy as np
import pytest

import quarnel
import _quarnel_testing as t


def released_after_strobe(nes, port=0):
    cpu = t.cpu(nes)
    cpu.busWrite(0x4016, 1)
    cpu.busWrite(0x4016, 0)
    return [cpu.busRead(0x4016 + port) & 1 for _ in range(8)]


@pytest.fixture
def nes(workdir):
    return quarnel.NES()


def test_module_defines_two_classes():
    public = {name for name in dir(quarnel) if not name.startswith("_")}
    assert public == {"NES", "Controller"}
    assert quarnel.__name__ == "quarnel"


def test_counters_are_methods(nes):
    assert callable(nes.frameCount) and callable(nes.cycleCount)
    assert (nes.frameCount(), nes.cycleCount()) == (0, 0)


@pytest.mark.parametrize("states, expected", [
    ([1, 0, 0, 1, 0, 0, 0, 0], [1, 0, 0, 1, 0, 0, 0, 0]),
    ([True, None, 0, 0.0, 2, 0, 0, 0, 1], [1, 0, 0, 0, 1, 0, 0, 0]),  # the ninth is ignored
    ([np.bool_(True), np.bool_(False), 0.5, 0, 0, 0, 0, -1], [1, 0, 1, 0, 0, 0, 0, 1]),
])
def test_update_inputs_conversion(nes, states, expected):
    pad = quarnel.Controller()
    nes.setController(pad, 0)
    pad.updateInputs(states)
    assert released_after_strobe(nes) == expected


@pytest.mark.parametrize("states, error", [
    ([1] * 7, IndexError),
    ([1, 1, 1, "x", 1, 1, 1, 1], RuntimeError),  # a str has no truth conversion here
    ((1,) * 8, TypeError),
    (None, TypeError),
])
def test_update_inputs_errors_change_nothing(nes, states, error):
    pad = quarnel.Controller()
    nes.setController(pad, 0)
    pad.updateInputs([0, 1, 0, 0, 0, 0, 0, 0])
    with pytest.raises(error):
        pad.updateInputs(states)
    assert released_after_strobe(nes) == [0, 1, 0, 0, 0, 0, 0, 0]


def test_new_controller_is_released(nes):
    nes.setController(quarnel.Controller(), 1)
    assert released_after_strobe(nes, 1) == [0] * 8


@pytest.mark.parametrize("args, error", [
    ((None, 0), RuntimeError), ((quarnel.Controller(), 2), ValueError), ((quarnel.Controller(), -1), ValueError),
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


def test_keyword_arguments_are_refused(nes, workdir):
    with pytest.raises(TypeError):
        nes.setPaused(p=True)
    with pytest.raises(TypeError):
        nes.setSaveDir(path=str(workdir))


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


def test_stub_matches_the_module():
    methods = stub_methods()
    assert set(methods) == {"NES", "Controller"}
    for name, functions in methods.items():
        cls = getattr(quarnel, name)
        in_stub = {f.name for f in functions}
        in_module = {attr for attr in dir(cls) if not attr.startswith("_")} | {"__init__"}
        assert in_stub == in_module, name
        for function in functions:
            assert ast.get_docstring(function), f"{name}.{function.name} has no docstring"
