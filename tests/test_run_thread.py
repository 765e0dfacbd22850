"""The run thread: real-time pacing, pause, stop, callbacks and lifetime."""
import subprocess
import sys
import textwrap
import threading
import time

import pytest

import quarnel
import _quarnel_testing as t
from nesbuild import ines


@pytest.fixture
def nes(workdir):
    unit = quarnel.NES()
    yield unit
    try:
        unit.stop()
    except RuntimeError:
        pass


def rate(unit, seconds):
    c0, t0 = unit.cycleCount(), time.monotonic()
    time.sleep(seconds)
    return (unit.cycleCount() - c0) / (time.monotonic() - t0)


def test_real_time_at_the_default_clock(nes):
    nes.start()
    time.sleep(0.2)
    assert rate(nes, 1.5) == pytest.approx(1789773, rel=0.03)


def test_unlimited_clock_runs_as_fast_as_it_can(workdir):
    nes = quarnel.NES(CLOCK_SPEED=0)
    nes.start()
    time.sleep(0.1)
    measured = rate(nes, 0.5)
    nes.stop()
    assert measured > 3 * 1789773


def test_pause_steps_nothing_and_resume_does_not_rush(nes):
    nes.start()
    time.sleep(0.2)
    nes.setPaused(True)
    time.sleep(0.05)  # the step in flight ends
    frozen = nes.cycleCount()
    time.sleep(0.5)
    assert nes.cycleCount() == frozen
    nes.setPaused(False)
    time.sleep(0.1)
    assert rate(nes, 0.8) == pytest.approx(1789773, rel=0.05)


def test_pause_before_start_holds_from_the_start(nes):
    nes.setPaused(True)
    nes.start()
    time.sleep(0.3)
    assert nes.cycleCount() == 0
    nes.setPaused(False)
    time.sleep(0.3)
    assert nes.cycleCount() > 0


def test_cycles_run_before_start_do_not_make_it_sleep(nes):
    for _ in range(120):  # two emulated seconds, run in a fraction of that
        nes.runFrame()
    before = nes.cycleCount()
    nes.start()
    time.sleep(0.3)
    assert nes.cycleCount() - before > 0.2 * 1789773


def test_start_twice_is_refused(nes):
    nes.start()
    with pytest.raises(RuntimeError, match="already running"):
        nes.start()
    time.sleep(0.05)
    assert nes.cycleCount() > 0
    nes.stop()


def test_stop_without_start(nes):
    with pytest.raises(RuntimeError, match="not running"):
        nes.stop()
    nes.start()
    nes.stop()
    with pytest.raises(RuntimeError, match="not running"):
        nes.stop()


def test_stop_is_prompt_at_a_very_low_clock(workdir):
    nes = quarnel.NES(CLOCK_SPEED=1)
    nes.start()
    time.sleep(0.1)
    started = time.monotonic()
    nes.stop()
    assert time.monotonic() - started < 0.5


def test_run_frame_while_running_is_refused(nes):
    nes.start()
    with pytest.raises(RuntimeError, match="running"):
        nes.runFrame()
    nes.stop()
    nes.runFrame()


def test_callback_runs_on_the_run_thread_once_per_frame(nes):
    seen = []
    nes.perFrame(lambda: seen.append((threading.get_ident(), nes.frameCount())))
    nes.start()
    time.sleep(0.5)
    nes.stop()
    assert 20 <= len(seen) <= 40
    assert {ident for ident, _ in seen} != {threading.get_ident()}
    frames = [frame for _, frame in seen]
    assert frames == list(range(frames[0], frames[0] + len(frames)))


def test_callback_calling_stop_gets_the_thread_error(nes):
    errors = []

    def callback():
        try:
            nes.stop()
        except RuntimeError as error:
            errors.append(str(error))

    nes.perFrame(callback)
    nes.start()
    time.sleep(0.3)
    assert errors and "deadlock" in errors[0].lower()
    nes.stop()  # the thread ended after that step; this joins it
    frozen = nes.cycleCount()
    time.sleep(0.1)
    assert nes.cycleCount() == frozen


def test_callback_exception_is_reported_and_stops_stepping(nes, monkeypatch):
    reported = []
    monkeypatch.setattr(sys, "unraisablehook", lambda info: reported.append(info.exc_value))

    def callback():
        raise ValueError("bad frame")

    nes.perFrame(callback)
    nes.start()
    time.sleep(0.3)
    assert [str(e) for e in reported] == ["bad frame"]
    frozen = nes.cycleCount()
    time.sleep(0.1)
    assert nes.cycleCount() == frozen
    nes.stop()
    nes.perFrame(None)
    nes.start()  # and the unit runs again
    time.sleep(0.1)
    assert nes.cycleCount() > frozen


def test_per_frame_while_running(nes):
    counts = [0, 0]
    nes.start()
    for i in range(200):
        nes.perFrame(lambda i=i: counts.__setitem__(i % 2, counts[i % 2] + 1))
        time.sleep(0.002)
    nes.perFrame(None)
    nes.stop()
    assert sum(counts) > 5


def os_threads():
    import os
    return len(os.listdir("/proc/self/task"))


def test_start_stop_pause_destroy_in_every_order(workdir):
    before = os_threads()
    for i in range(40):
        nes = quarnel.NES(CLOCK_SPEED=0 if i % 2 else 1789773)
        nes.perFrame(lambda: None)
        if i % 3 == 0:
            nes.setPaused(True)
        nes.start()
        if i % 4 == 1:
            nes.setPaused(True)
        if i % 5 == 2:
            nes.setPaused(False)
        if i % 2:
            nes.stop()
            nes.start()
        del nes  # destroying a running unit stops it
    assert os_threads() == before  # no run thread left behind


def test_destroying_a_running_battery_unit_writes_the_file(make_nes, workdir):
    nes = make_nes(ines(bytes(32768), battery=True))
    nes.cpuMem()[0x6000] = 0x5A
    nes.start()
    del nes
    assert (workdir / "ram").read_bytes()[0] == 0x5A


def test_stop_writes_the_battery_file_also_when_not_started(make_nes, workdir):
    nes = make_nes(ines(bytes(32768), battery=True))
    nes.cpuMem()[0x7FFF] = 0x77
    with pytest.raises(RuntimeError):
        nes.stop()
    assert (workdir / "ram").read_bytes()[-1] == 0x77


def test_stop_that_cannot_write_the_battery_file_raises(make_nes, workdir):
    nes = make_nes(ines(bytes(32768), battery=True))
    nes.start()
    (workdir / "ram").mkdir()
    with pytest.raises(IsADirectoryError) as info:
        nes.stop()
    assert info.value.filename == "ram"
    nes.start()  # stopped all the same
    (workdir / "ram").rmdir()
    nes.stop()


def test_save_and_load_while_running_are_whole(nes, workdir):
    nes.setSaveDir(str(workdir))
    nes.start()
    for slot in range(10):
        nes.saveState(slot)
        assert (workdir / str(slot)).stat().st_size == 82189
        assert nes.loadState(slot)
    nes.stop()


def test_save_from_the_callback(nes, workdir):
    nes.setSaveDir(str(workdir))
    done = []

    def callback():
        if not done:
            nes.saveState(1)
            done.append(nes.loadState(1))

    nes.perFrame(callback)
    nes.start()
    time.sleep(0.2)
    nes.stop()
    assert done == [True]


def test_interpreter_exit_with_a_running_unit(workdir):
    script = textwrap.dedent("""
        import quarnel
        nes = quarnel.NES(CLOCK_SPEED=0)
        frames = []
        nes.perFrame(lambda: frames.append(1))
        nes.start()
        while len(frames) < 5:
            pass
        print("leaving")
    """)
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    assert done.stdout.rstrip().endswith("leaving")


def test_pause_bookkeeping(nes):
    nes.setPaused(False)  # resuming when not paused changes nothing
    nes.start()
    nes.setPaused(True)
    time.sleep(0.2)
    nes.setPaused(True)  # a second pause keeps the first instant
    time.sleep(0.2)
    nes.setPaused(False)
    time.sleep(0.3)
    # Emulated time followed wall time minus the 0.4 s pause.
    assert nes.cycleCount() == pytest.approx(0.3 * 1789773, rel=0.25)
