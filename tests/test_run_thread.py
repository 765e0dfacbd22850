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


# Emulated time is checked against wall time with generous bounds: a clock
# low enough that even a slow build on a busy machine keeps up, and a
# tolerance of a good fraction of the run. How closely real time is held at
# the console's own clock is measured in benchmarks/realtime.py.
SLOW_CLOCK = 100_000


def wait_for(condition, seconds=20.0):
    """Polls `condition` until it holds; fails after `seconds`."""
    ends = time.monotonic() + seconds
    while not condition():
        assert time.monotonic() < ends, "condition not reached in time"
        time.sleep(0.01)


def emulated_seconds(unit, clock):
    return unit.cycleCount() / clock


@pytest.mark.parametrize("clock", [SLOW_CLOCK, 1789773])
def test_emulated_time_never_runs_ahead_of_wall_time(workdir, clock):
    unit = quarnel.NES(CLOCK_SPEED=clock)
    started = time.monotonic()
    unit.start()
    try:
        for _ in range(5):
            time.sleep(0.2)
            # One instruction (at most 7 cycles) may run before its sleep.
            assert unit.cycleCount() <= clock * (time.monotonic() - started) + 7
    finally:
        unit.stop()


def test_emulated_time_follows_wall_time_at_a_slow_clock(workdir):
    unit = quarnel.NES(CLOCK_SPEED=SLOW_CLOCK)
    started = time.monotonic()
    unit.start()
    time.sleep(1.5)
    emulated, wall = emulated_seconds(unit, SLOW_CLOCK), time.monotonic() - started
    unit.stop()
    assert 0.5 * wall <= emulated <= wall + 0.01


def test_unlimited_clock_runs_ahead_of_any_pacing(workdir):
    unit = quarnel.NES(CLOCK_SPEED=0)
    started = time.monotonic()
    unit.start()
    time.sleep(0.5)
    cycles, wall = unit.cycleCount(), time.monotonic() - started
    unit.stop()
    # Paced at the slow clock it would have run SLOW_CLOCK x wall cycles.
    assert cycles > 5 * SLOW_CLOCK * wall


def test_pause_steps_nothing_and_resume_does_not_rush(workdir):
    unit = quarnel.NES(CLOCK_SPEED=SLOW_CLOCK)
    started = time.monotonic()
    unit.start()
    try:
        time.sleep(0.2)
        unit.setPaused(True)
        paused = time.monotonic()
        time.sleep(0.05)  # the step in flight ends
        frozen = unit.cycleCount()
        time.sleep(0.5)
        assert unit.cycleCount() == frozen
        resumed = time.monotonic()
        unit.setPaused(False)
        wait_for(lambda: unit.cycleCount() > frozen)
        time.sleep(0.3)
        # Emulated time follows wall time less the pause (at least from
        # `paused` to `resumed`): a resume that made up the 0.55 s would be
        # 55000 cycles further on.
        cycles, now = unit.cycleCount(), time.monotonic()
        assert cycles <= SLOW_CLOCK * ((now - started) - (resumed - paused)) + 7
    finally:
        unit.stop()


def test_pause_before_start_holds_from_the_start(nes):
    nes.setPaused(True)
    nes.start()
    time.sleep(0.3)
    assert nes.cycleCount() == 0
    nes.setPaused(False)
    wait_for(lambda: nes.cycleCount() > 0)


def test_cycles_run_before_start_do_not_make_it_sleep(workdir):
    unit = quarnel.NES(CLOCK_SPEED=SLOW_CLOCK)
    for _ in range(60):  # 9 emulated seconds at the slow clock
        unit.runFrame()
    before = unit.cycleCount()
    unit.start()
    try:
        # Counted from its own start, the run catches up with wall time at once.
        wait_for(lambda: unit.cycleCount() - before > 0.1 * SLOW_CLOCK)
    finally:
        unit.stop()


def test_start_twice_is_refused(nes):
    nes.start()
    with pytest.raises(RuntimeError, match="already running"):
        nes.start()
    wait_for(lambda: nes.cycleCount() > 0)  # the first run goes on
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
    # A step of a few cycles is a sleep of seconds at 1 Hz; stop does not wait for it.
    assert time.monotonic() - started < 2.0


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
    wait_for(lambda: len(seen) >= 5)
    nes.stop()
    assert {ident for ident, _ in seen} != {threading.get_ident()}
    frames = [frame for _, frame in seen]
    # One call per frame the unit completed, with the count already moved on.
    assert frames == list(range(1, len(frames) + 1))
    assert nes.frameCount() == len(frames)


def test_callback_calling_stop_gets_the_thread_error(nes):
    errors = []

    def callback():
        try:
            nes.stop()
        except RuntimeError as error:
            errors.append(str(error))

    nes.perFrame(callback)
    nes.start()
    wait_for(lambda: errors)
    assert "deadlock" in errors[0].lower()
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
    wait_for(lambda: reported)
    time.sleep(0.1)
    assert [str(e) for e in reported] == ["bad frame"]
    frozen = nes.cycleCount()
    time.sleep(0.1)
    assert nes.cycleCount() == frozen
    nes.stop()
    nes.perFrame(None)
    nes.start()  # and the unit runs again
    wait_for(lambda: nes.cycleCount() > frozen)


def test_per_frame_while_running(nes):
    counts = [0, 0]
    nes.start()
    for i in range(200):
        nes.perFrame(lambda i=i: counts.__setitem__(i % 2, counts[i % 2] + 1))
        time.sleep(0.002)
    wait_for(lambda: sum(counts) > 5)  # the last one set goes on being called
    nes.perFrame(None)
    nes.stop()
    assert sum(counts) > 5


def os_threads():
    """Ids of the process's threads. Threads of other libraries (SDL's, left
    by earlier tests) may end meanwhile; only new ones that stay count."""
    import os
    return set(os.listdir("/proc/self/task"))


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
    assert os_threads() - before == set()  # no run thread left behind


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


COUNTING = """
loop: INX
stx1: STX $10
stx2: STX $7FFF
jump: JMP loop
"""


def test_save_and_load_while_running_are_whole(make_nes, workdir):
    # The program keeps X, $0010 and $7FFF in step; which of them is ahead
    # depends only on PC. A save copied while the unit stepped would mix
    # registers and memory of different instructions: the copy reaches
    # $7FFF well after it took the registers and $0010.
    from nesbuild import assemble, program
    labels = assemble(COUNTING)[1]
    ahead = {labels["loop"]: (0, 0), labels["stx1"]: (1, 1), labels["stx2"]: (0, 1), labels["jump"]: (0, 0)}
    unit = make_nes(program(COUNTING), CLOCK_SPEED=0)
    unit.setSaveDir(str(workdir))
    unit.start()
    try:
        for round in range(600):
            unit.saveState(1)
            data = (workdir / "1").read_bytes()
            assert len(data) == 82189
            x, pc = data[2], int.from_bytes(data[5:13], "little")
            low, high = data[13 + 0x0010], data[13 + 0x7FFF]
            assert pc in ahead, hex(pc)
            assert ((x - low) % 256, (x - high) % 256) == ahead[pc], (round, hex(pc), x, low, high)
        for _ in range(10):
            assert unit.loadState(1) is True
    finally:
        unit.stop()


def test_save_from_the_callback(nes, workdir):
    nes.setSaveDir(str(workdir))
    done = []

    def callback():
        if not done:
            nes.saveState(1)
            done.append(nes.loadState(1))

    nes.perFrame(callback)
    nes.start()
    wait_for(lambda: done)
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


def test_pause_bookkeeping(workdir):
    unit = quarnel.NES(CLOCK_SPEED=SLOW_CLOCK)
    unit.setPaused(False)  # resuming when not paused changes nothing
    started = time.monotonic()
    unit.start()
    unit.setPaused(True)
    paused = time.monotonic()
    time.sleep(0.2)
    unit.setPaused(True)  # a second pause keeps the first instant
    time.sleep(0.2)
    resumed = time.monotonic()
    unit.setPaused(False)
    time.sleep(0.5)
    emulated, ended = emulated_seconds(unit, SLOW_CLOCK), time.monotonic()
    unit.stop()
    # Emulated time followed wall time minus the pause, which lasted at least
    # from `paused` to `resumed` (0.4 s); counted from the second pause it
    # would be 0.2 s shorter and the unit 0.2 s further on.
    running = (ended - started) - (resumed - paused)
    assert 0.5 * (ended - resumed) <= emulated <= running + 0.01
