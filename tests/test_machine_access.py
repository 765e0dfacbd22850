"""One thread at a time touches a console: calls from other threads wait for
a runFrame or a run thread's slice to end and then act on one moment of the
machine; a wait that could never end is refused at once; interpreter exit
with a console stepping on a daemon thread ends cleanly."""
import pathlib
import subprocess
import sys
import textwrap
import threading
import time

import pytest

import quarnel
from busy_cartridge import cartridge

SECONDS = 1.5


def stepping(nes, seconds, **kwargs):
    """A thread that steps `nes` with runFrame for `seconds`; returns it and
    the errors it met."""
    errors = []

    def run():
        ends = time.monotonic() + seconds
        try:
            while time.monotonic() < ends:
                nes.runFrame()
        except Exception as e:  # reported to the test below
            errors.append(e)

    thread = threading.Thread(target=run, **kwargs)
    thread.start()
    return thread, errors


@pytest.mark.parametrize("mapper", [0, 4])
def test_snapshots_taken_while_another_thread_steps_are_of_one_moment(make_nes, mapper):
    nes = make_nes(cartridge(mapper), "busy.nes")
    other = make_nes(cartridge(mapper), "other.nes")
    runner, errors = stepping(nes, SECONDS)
    taken = 0
    while runner.is_alive():
        data = nes.snapshot()
        # A torn snapshot (the PPU or APU a step apart from the CPU) is
        # refused by restore; a whole one comes back byte for byte.
        other.restore(data)
        assert other.snapshot()[16:] == data[16:]
        taken += 1
    runner.join()
    assert errors == []
    assert taken > 1


@pytest.mark.parametrize("call", ["restore", "reset", "loadState", "setController"])
def test_changes_while_another_thread_steps_leave_a_working_console(make_nes, workdir, call):
    nes = make_nes(cartridge(4), "busy.nes")
    for _ in range(3):
        nes.runFrame()
    start = nes.snapshot()
    nes.saveState(1)
    pads = [quarnel.Controller(), quarnel.Controller()]
    runner, errors = stepping(nes, SECONDS)
    count = 0
    while runner.is_alive():
        if call == "restore":
            nes.restore(start)
        elif call == "reset":
            nes.reset()
        elif call == "loadState":
            assert nes.loadState(1)
        else:
            nes.setController(pads[count % 2], count % 2)
        count += 1
    runner.join()
    assert errors == [] and count > 1
    # The machine the calls left behind is one the console accepts as its own.
    after = nes.snapshot()
    nes.restore(after)
    nes.runFrame()


def test_snapshot_from_a_callback_of_a_console_another_thread_waits_for_is_refused_at_once():
    # Each console's frame callback takes the other's snapshot while both
    # step on threads of their own: waiting would never end. Run apart, so
    # that a hang fails this test alone.
    script = textwrap.dedent("""
        import os, sys, tempfile, threading, time
        sys.path.insert(0, sys.argv[1])
        import quarnel
        from busy_cartridge import cartridge
        os.chdir(tempfile.mkdtemp())
        with open("a.nes", "wb") as f:
            f.write(cartridge(0))
        consoles = [quarnel.NES("a.nes"), quarnel.NES("a.nes")]
        outcomes = [[], []]

        def callback(i):
            def call():
                try:
                    consoles[1 - i].snapshot()
                    outcomes[i].append("taken")
                except RuntimeError as e:
                    assert "would never end" in str(e), e
                    outcomes[i].append("refused")
            return call

        for i in range(2):
            consoles[i].perFrame(callback(i))
        start = threading.Barrier(2)

        def run(i):
            start.wait()
            for _ in range(60):
                consoles[i].runFrame()

        threads = [threading.Thread(target=run, args=(i,)) for i in range(2)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        print(sum(len(o) for o in outcomes), sum(o.count("refused") for o in outcomes))
    """)
    tests = str(pathlib.Path(__file__).parent)
    done = subprocess.run([sys.executable, "-c", script, tests], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    calls = int(done.stdout.split()[-2])
    assert calls == 120  # every callback ran and its call ended, one way or the other


def exits_cleanly(script, times):
    """Runs `script` (given this folder as argv[1]) `times` times; each run
    must end with status 0 and no abort."""
    tests = str(pathlib.Path(__file__).parent)
    for _ in range(times):
        done = subprocess.run([sys.executable, "-c", script, tests], capture_output=True, text=True, timeout=60)
        assert done.returncode == 0, done.stderr[-2000:]
        assert "terminate called" not in done.stderr


@pytest.mark.parametrize("with_callback", [False, True])
def test_interpreter_exit_while_a_daemon_thread_is_in_runframe(workdir, with_callback):
    script = textwrap.dedent(f"""
        import sys, threading, time
        sys.path.insert(0, sys.argv[1])
        import quarnel
        from busy_cartridge import cartridge
        with open("a.nes", "wb") as f:
            f.write(cartridge(4))
        nes = quarnel.NES("a.nes")
        if {with_callback}:
            nes.perFrame(lambda: None)

        def run():
            while True:
                nes.runFrame()

        threading.Thread(target=run, daemon=True).start()
        time.sleep(0.05)
    """)
    exits_cleanly(script, times=8)


# A daemon thread calling into a console on its run thread at interpreter
# exit: snapshots and restores of the running console, or start and stop in
# a loop. Each call waits without the interpreter lock and takes it back at
# the end; exit must not find one of them in a state it cannot unwind.
EXIT_CALLS = {
    "snapshot and restore": "data = nes.snapshot()\n        nes.restore(data)",
    "start and stop": "nes.start()\n        nes.stop()",
}


@pytest.mark.parametrize("calls", sorted(EXIT_CALLS))
def test_interpreter_exit_while_a_daemon_thread_calls_a_running_console(workdir, calls):
    running = calls == "snapshot and restore"
    script = textwrap.dedent(f"""
        import sys, threading, time
        sys.path.insert(0, sys.argv[1])
        import quarnel
        from busy_cartridge import cartridge
        with open("a.nes", "wb") as f:
            f.write(cartridge(4))
        nes = quarnel.NES("a.nes", CLOCK_SPEED=0)
        nes.perFrame(lambda: None)
        if {running}:
            nes.start()

        def run():
            while True:
                PLACE
    """).replace("PLACE", EXIT_CALLS[calls]) + textwrap.dedent("""
        threading.Thread(target=run, daemon=True).start()
        time.sleep(0.05)
    """)
    exits_cleanly(script, times=8)
