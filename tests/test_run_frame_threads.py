"""runFrame steps without the interpreter lock: consoles on several Python
threads step at the same time, and each gives exactly the frames it gives
alone."""
import threading

import numpy as np
import pytest

import _quarnel_testing as t
from test_differential import cartridge

FRAMES = 40


def frames_of(nes, count):
    """Picture, CPU memory and audio block after each of `count` frames."""
    out = []
    for _ in range(count):
        nes.runFrame()
        out.append((nes.getImg().copy(), nes.cpuMem().copy(), nes.getAudio()))
    return out


def same_frames(a, b):
    return len(a) == len(b) and all(
        np.array_equal(x[0], y[0]) and np.array_equal(x[1], y[1]) and x[2] == y[2] for x, y in zip(a, b))


def test_the_interpreter_lock_is_free_while_runframe_steps(make_nes):
    nes = make_nes(cartridge(3)[0])
    t.noteLockAtFrames(nes)
    for _ in range(3):
        nes.runFrame()
    assert t.lockAtFrames() == [False, False, False]


@pytest.mark.parametrize("seeds", [(1, 2), (5, 5)])
def test_two_consoles_on_two_threads_give_the_frames_each_gives_alone(make_nes, seeds):
    images = [cartridge(seed)[0] for seed in seeds]
    alone = [frames_of(make_nes(image, f"alone{i}.nes"), FRAMES) for i, image in enumerate(images)]
    consoles = [make_nes(image, f"together{i}.nes") for i, image in enumerate(images)]
    together = [None, None]
    start = threading.Barrier(2)

    def run(i):
        start.wait()
        together[i] = frames_of(consoles[i], FRAMES)

    threads = [threading.Thread(target=run, args=(i,)) for i in range(2)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert same_frames(together[0], alone[0])
    assert same_frames(together[1], alone[1])
    # The programs differ, so the comparison can tell one console from the other.
    if seeds[0] != seeds[1]:
        assert not same_frames(alone[0], alone[1])


def test_frame_callback_runs_with_the_lock_and_may_call_python(make_nes):
    nes = make_nes(cartridge(4)[0])
    seen = []
    nes.perFrame(lambda: seen.append(threading.current_thread().name))
    for _ in range(3):
        nes.runFrame()
    assert seen == [threading.current_thread().name] * 3


def test_save_and_load_from_another_thread_wait_for_runframe(make_nes, workdir):
    nes = make_nes(cartridge(6)[0])
    nes.runFrame()
    errors = []

    def save_and_load():
        try:
            for slot in range(5):
                nes.saveState(slot)
                assert nes.loadState(slot)
        except Exception as e:  # pragma: no cover - reported below
            errors.append(e)

    other = threading.Thread(target=save_and_load)
    other.start()
    for _ in range(20):
        nes.runFrame()
    other.join()
    assert errors == []
    # Each slot file is a whole state: loading it and saving again gives the same bytes.
    for slot in range(5):
        assert nes.loadState(slot)
        nes.saveState(10 + slot)
        first = (workdir / str(slot)).read_bytes()
        assert len(first) == 82189
        assert (workdir / str(10 + slot)).read_bytes() == first
