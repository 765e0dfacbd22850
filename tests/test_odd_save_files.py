"""Slot and battery files that are not plain files of the right size: a
device or FIFO behind the name is neither replaced nor read (nor waited on),
and a file that cannot be this layout's slot is refused, naming the path."""
import os
import stat
import threading

import pytest

from nesbuild import program

# FIFOs, devices and symbolic links to them are POSIX files.
posix_files = pytest.mark.skipif(not hasattr(os, "mkfifo"), reason="no FIFOs or devices on this system")


def finishes(call, seconds=20):
    """Runs `call` on a thread; its result or exception, or fails when it
    does not return (a blocked open of a FIFO)."""
    outcome = {}

    def run():
        try:
            outcome["value"] = call()
        except BaseException as e:  # handed to the test
            outcome["error"] = e

    thread = threading.Thread(target=run, daemon=True)
    thread.start()
    thread.join(seconds)
    assert not thread.is_alive(), "the call did not return"
    return outcome


@pytest.fixture
def nes(make_nes, workdir):
    unit = make_nes(program("loop: JMP loop"))
    unit.setSaveDir(str(workdir))
    unit.runFrame()
    return unit


@posix_files
def test_a_slot_linked_to_a_fifo_is_not_replaced(nes, workdir):
    fifo = workdir / "fifo"
    os.mkfifo(fifo)
    (workdir / "3").symlink_to(fifo)
    outcome = finishes(lambda: nes.saveState(3))
    assert isinstance(outcome.get("error"), OSError)
    assert "not a regular file" in str(outcome["error"]) and str(workdir / "3") in str(outcome["error"])
    assert stat.S_ISFIFO(os.lstat(fifo).st_mode)
    assert (workdir / "3").is_symlink()


@posix_files
def test_a_slot_that_is_a_fifo_is_refused_without_waiting(nes, workdir):
    os.mkfifo(workdir / "4")
    outcome = finishes(lambda: nes.loadState(4))
    assert isinstance(outcome.get("error"), OSError)
    assert "not a regular file" in str(outcome["error"])


@posix_files
def test_a_slot_linked_to_a_device_is_refused(nes, workdir):
    (workdir / "5").symlink_to("/dev/zero")
    with pytest.raises(OSError, match="not a regular file"):
        nes.loadState(5)


@pytest.mark.parametrize("size", [82189 * 100, 82190])
def test_a_slot_of_another_size_is_refused(nes, workdir, size):
    nes.saveState(6)
    before = nes.snapshot()
    with open(workdir / "6", "ab") as f:
        f.write(bytes(size - 82189))
    with pytest.raises(ValueError, match=f"is {size} bytes, expected 82189"):
        nes.loadState(6)
    assert nes.snapshot() == before


@posix_files
def test_a_battery_file_that_is_a_fifo_is_refused_at_construction(make_nes, workdir):
    os.mkfifo(workdir / "ram")
    image = program("loop: JMP loop", battery=True)
    outcome = finishes(lambda: make_nes(image))
    assert isinstance(outcome.get("error"), OSError)
    assert "not a regular file" in str(outcome["error"]) and "ram" in str(outcome["error"])
