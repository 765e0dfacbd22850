"""The front end: headless runs end to end, the window under SDL's dummy
drivers, and its parts (input scripts, key maps, the sample buffer, PNG)."""
import os
import re
import signal
import struct
import subprocess
import sys
import time
import wave
import zlib
from pathlib import Path

import numpy as np
import pytest

import _quarnel_testing as t
import quarnel
from nesbuild import cartridge_key, ines, program
from quarnel_play import DEMO_ROM, cli, headless
from quarnel_play.audio import SampleBuffer
from quarnel_play.images import png_bytes
from quarnel_play.inputs import ScriptError, parse_script, pressed_on, states
from quarnel_play.keys import DEFAULT_PAD_BUTTONS, KeyMapError, help_line, parse_keys, read_config

# The registry as the messages list it.
LISTING = ", ".join(f"{n} {name}" for n, name in sorted(quarnel.MAPPERS.items()))

SKY = (0x53, 0xAE, 0xFF)   # palette byte $21, the demo's backdrop
ROBOT = (0xC7, 0x2E, 0x00)  # palette byte $16, the robot's body


def read_png(path):
    with open(path, "rb") as f:
        data = f.read()
    assert data[:8] == b"\x89PNG\r\n\x1a\n"
    chunks, at = {}, 8
    while at < len(data):
        length, kind = struct.unpack(">I4s", data[at:at + 8])
        chunks.setdefault(kind, b"")
        chunks[kind] += data[at + 8:at + 8 + length]
        at += 12 + length
    width, height, depth, colour = struct.unpack(">IIBB", chunks[b"IHDR"][:10])
    assert (depth, colour) == (8, 2)
    rows = np.frombuffer(zlib.decompress(chunks[b"IDAT"]), np.uint8).reshape(height, 1 + width * 3)
    assert (rows[:, 0] == 0).all()
    return rows[:, 1:].reshape(height, width, 3)


def robot_columns(picture):
    mask = (picture == ROBOT).all(axis=2)
    return np.flatnonzero(mask.any(axis=0))


def run_cli(*args, env=None):
    return subprocess.run([sys.executable, "-m", "quarnel_play", *args], capture_output=True, text=True,
                          timeout=120, env=env)


# --- Headless, end to end ----------------------------------------------------

def test_headless_writes_the_scene_and_its_sound(workdir):
    done = run_cli("--headless", "--frames", "240", "--screenshot", "out.png", "--wav", "out.wav")
    assert done.returncode == 0, done.stderr
    assert "ran 240 frames of demo.nes" in done.stdout
    picture = read_png(workdir / "out.png")
    assert picture.shape == (240, 256, 3)
    assert tuple(picture[0, 0]) == SKY
    assert (picture[200:] != SKY).all(axis=2).mean() > 0.9      # ground: grass and bricks
    assert 8 <= len(robot_columns(picture)) <= 16               # the robot, 16 pixels wide
    white = (picture[64:112] == 255).all(axis=2).sum()
    assert white > 300                                          # the title and prompt text
    with wave.open(str(workdir / "out.wav")) as f:
        assert (f.getnchannels(), f.getsampwidth(), f.getframerate()) == (1, 2, 44100)
        samples = np.frombuffer(f.readframes(f.getnframes()), "<i2")
    nes = quarnel.NES(str(DEMO_ROM), quiet=True, accuracy="hardware")  # the player's model unless told
    expected = []
    for _ in range(240):
        nes.runFrame()
        expected.append(nes.drainAudio())
    assert np.array_equal(samples, np.concatenate(expected))    # every sample of the 240 frames
    assert np.count_nonzero(samples) > len(samples) // 2        # the tune plays
    # The first notes: C5 (523 Hz) on pulse 1 over C3 (131 Hz) on the triangle.
    onset = np.flatnonzero(samples)[0]
    spectrum = np.abs(np.fft.rfft(samples[onset:onset + 8192]))
    hertz = np.fft.rfftfreq(8192, 1 / 44100)
    for tone in (523.3, 130.8):
        band = (hertz > tone - 6) & (hertz < tone + 6)
        assert spectrum[band].max() > 20 * np.median(spectrum), tone


def test_headless_input_script_moves_the_robot(workdir):
    (workdir / "walk.txt").write_text("# walk right for a second\n30-89 right\n")
    still = run_cli("--headless", "--frames", "120", "--screenshot", "still.png")
    walked = run_cli("--headless", "--frames", "120", "--screenshot", "walked.png", "--input", "walk.txt")
    assert still.returncode == walked.returncode == 0, walked.stderr
    moved = robot_columns(read_png(workdir / "walked.png")).min() - robot_columns(read_png(workdir / "still.png")).min()
    assert moved == 60  # a pixel per frame


@pytest.mark.parametrize("args, message", [
    (["missing.nes", "--headless"], "no ROM file at missing.nes"),
    (["romdir", "--headless"], "the ROM path romdir is a folder, not a file"),
    pytest.param(["fifo.nes", "--headless"], "the ROM path fifo.nes is not a regular file (a FIFO, device or socket)",
                 marks=pytest.mark.skipif(not hasattr(os, "mkfifo"), reason="no FIFOs on this system")),
    (["--headless", "--input", "latin1.txt"], "latin1.txt: not UTF-8 text (byte 4: invalid continuation byte)"),
    (["--headless", "--input", "bad.txt"], "line 1"),
    (["--headless", "--input", "absent.txt"], "cannot read input script"),
    (["notnes.bin", "--headless"], "not an iNES image"),
    (["--headless", "--screenshot", "x.jpg", "--wav", "a.wav"], "x.jpg: cannot write .jpg; known formats: PNG (.png)"),
    (["--headless", "--wav", "a.mp3", "--screenshot", "a.png"], "a.mp3: cannot write .mp3; known formats: WAV (.wav)"),
    (["--headless", "--screenshot", "nodir/x.png", "--wav", "a.wav"], "nodir/x.png: no folder"),
    (["--headless", "--wav", "nodir/a.wav", "--screenshot", "a.png"], "nodir/a.wav: no folder"),
    (["--headless", "--screenshot", "folder.png"], "folder.png: is a folder"),
    (["mapper250.nes", "--headless", "--screenshot", "a.png"],
     f"mapper250.nes: unsupported mapper 250 (supported: {LISTING})"),
])
def test_headless_errors_are_one_line(workdir, args, message):
    (workdir / "bad.txt").write_text("ten start\n")
    (workdir / "notnes.bin").write_bytes(b"hello" * 10)
    (workdir / "folder.png").mkdir()
    (workdir / "mapper250.nes").write_bytes(ines(bytes(16384), mapper=250))
    (workdir / "romdir").mkdir()
    if hasattr(os, "mkfifo"):
        os.mkfifo(workdir / "fifo.nes")
    (workdir / "latin1.txt").write_bytes("60 a\xe9\n".encode("latin-1"))
    done = run_cli(*args)
    assert done.returncode == 1
    assert message in done.stderr and len(done.stderr.strip().splitlines()) == 1
    assert "Traceback" not in done.stderr
    # Refused before running: no output of the run was written.
    assert not {"x.jpg", "a.wav", "a.png", "a.mp3"} & {p.name for p in workdir.iterdir()}


def test_unsupported_mapper_runs_when_forced_and_truncated_image_warns(workdir):
    (workdir / "mapper250.nes").write_bytes(ines(bytes(16384), mapper=250))
    (workdir / "short.nes").write_bytes(ines(bytes(16384), chr=bytes(8192))[:10000])
    forced = run_cli("mapper250.nes", "--headless", "--frames", "2", "--force")
    short = run_cli("short.nes", "--headless", "--frames", "2")
    assert forced.returncode == short.returncode == 0
    assert forced.stderr.splitlines() == [
        f"quarnel: warning: mapper250.nes: unsupported mapper 250 (supported: {LISTING}): "
        "its program banks are not loaded"]
    assert short.stderr.splitlines() == ["quarnel: warning: short.nes: truncated iNES image: 10000 bytes present, "
                                         "24592 announced by the header; the missing bytes read as zero"]
    assert "ran 2 frames of short.nes" in short.stdout


@pytest.mark.skipif(not os.path.exists("/dev/full"), reason="no /dev/full (a device whose writes fail) here")
def test_an_output_that_fails_does_not_keep_the_other_from_being_written(workdir):
    os.symlink("/dev/full", workdir / "full.wav")  # passes the checks, then the write fails: no space
    os.symlink("/dev/full", workdir / "full.png")
    for bad, good, kind in (("full.wav", "good.png", "picture"), ("full.png", "good.wav", "samples")):
        args = ["--wav", bad, "--screenshot", good] if bad.endswith(".wav") else ["--screenshot", bad, "--wav", good]
        done = run_cli("--headless", "--frames", "60", *args)
        assert done.returncode == 1
        assert done.stderr.strip().splitlines() == [f"quarnel: cannot write {workdir / bad}: No space left on device"]
        assert kind in done.stdout and "Traceback" not in done.stderr
    assert read_png(workdir / "good.png").shape == (240, 256, 3)
    with wave.open(str(workdir / "good.wav")) as f:
        assert abs(f.getnframes() - 60 * 44100 / 60.0988) < 2  # a second of sound


class StopsAfter:
    """A console whose runFrame raises KeyboardInterrupt (as Ctrl-C does) on call number `frames` + 1."""

    def __init__(self, nes, frames):
        self.nes, self.left = nes, frames

    def runFrame(self):
        if self.left == 0:
            raise KeyboardInterrupt
        self.left -= 1
        self.nes.runFrame()

    def __getattr__(self, name):
        return getattr(self.nes, name)


@pytest.mark.parametrize("flags, accuracy", [((), "hardware"), (("--accuracy", "standard"), "standard"),
                                             (("--accuracy", "hardware"), "hardware")])
def test_the_player_runs_the_model_asked_for(workdir, flags, accuracy):
    done = run_cli("--headless", "--frames", "20", "--wav", "out.wav", *flags)
    assert done.returncode == 0, done.stderr
    with wave.open(str(workdir / "out.wav")) as f:
        samples = np.frombuffer(f.readframes(f.getnframes()), "<i2")
    nes = quarnel.NES(str(DEMO_ROM), quiet=True, accuracy=accuracy)
    expected = []
    for _ in range(20):
        nes.runFrame()
        expected.append(nes.drainAudio())
    assert np.array_equal(samples, np.concatenate(expected))


def test_the_player_refuses_an_unknown_model(workdir):
    done = run_cli("--headless", "--frames", "1", "--accuracy", "exact")
    assert done.returncode == 2
    assert "--accuracy" in done.stderr and "'exact'" in done.stderr


def test_interrupted_run_writes_what_it_produced(workdir):
    nes = quarnel.NES(str(DEMO_ROM))
    result = headless.run(StopsAfter(nes, 100), 1000, (), "a.png", "a.wav")
    assert result.interrupted and result.frames == 100 and nes.frameCount() == 100
    assert result.written == ["a.png", "a.wav"]
    assert (read_png(workdir / "a.png") == nes.getImg()).all()
    with wave.open(str(workdir / "a.wav")) as f:
        assert f.getnframes() == result.samples
    assert abs(result.samples - 100 * 44100 / 60.0988) < 2048


class CtrlCWhileDraining:
    """A console that takes Ctrl-C (a real SIGINT) just as drainAudio()
    hands over the sound of frame number `frames`."""

    def __init__(self, nes, frames):
        self.nes, self.left = nes, frames

    def drainAudio(self):
        sound = self.nes.drainAudio()
        self.left -= 1
        if self.left == 0:
            os.kill(os.getpid(), signal.SIGINT)
        return sound

    def __getattr__(self, name):
        return getattr(self.nes, name)


def test_ctrl_c_as_the_sound_is_handed_over_loses_none_of_it(workdir):
    nes = quarnel.NES(str(DEMO_ROM))
    result = headless.run(CtrlCWhileDraining(nes, 30), 1000, (), None, "d.wav")
    assert result.interrupted and result.frames == 30 == nes.frameCount()
    expected = quarnel.NES(str(DEMO_ROM))
    sound = []
    for _ in range(30):
        expected.runFrame()
        sound.append(expected.drainAudio())
    with wave.open(str(workdir / "d.wav")) as f:
        assert f.readframes(f.getnframes()) == np.concatenate(sound).astype("<i2").tobytes()
    # The handler from before the run is back.
    assert signal.getsignal(signal.SIGINT) is signal.default_int_handler


def test_ctrl_c_on_the_command_writes_the_outputs(workdir):
    # The child takes Ctrl-C as usual even when the tests run where SIGINT is
    # ignored (a background job), which it would otherwise inherit.
    process = subprocess.Popen([sys.executable, "-m", "quarnel_play", "--headless", "--frames", "100000000",
                                "--verbose", "--screenshot", "c.png", "--wav", "c.wav"],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                               preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))
    try:
        # The console's start-up lines end with the reset address: the run is about to begin.
        for line in process.stdout:
            if "c000" in line:
                break
        time.sleep(1.0)
        process.send_signal(signal.SIGINT)
        out, err = process.communicate(timeout=120)
    finally:
        process.kill()
        process.wait()
    assert process.returncode == 130, err
    frames = int(re.search(r"interrupted after (\d+) frames of demo.nes", out).group(1))
    assert frames > 0
    # The outputs hold exactly what a console running that many frames shows and plays.
    nes = quarnel.NES(str(DEMO_ROM), accuracy="hardware")
    sound = []
    for _ in range(frames):
        nes.runFrame()
        sound.append(nes.drainAudio())
    assert (read_png(workdir / "c.png") == nes.getImg()).all()
    with wave.open(str(workdir / "c.wav")) as f:
        assert f.readframes(f.getnframes()) == np.concatenate(sound).astype("<i2").tobytes()


def test_version(workdir):
    done = run_cli("--version")
    assert (done.returncode, done.stdout) == (0, f"quarnel {quarnel.__version__}\n")


def test_no_display_says_so_and_points_to_headless(workdir):
    env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY", "SDL_VIDEODRIVER")}
    env["XDG_DATA_HOME"] = str(workdir)
    done = run_cli(env=env)
    assert done.returncode == 1
    lines = done.stderr.strip().splitlines()
    assert len(lines) == 1 and "no display" in lines[0] and "--headless" in lines[0]


# --- The window, under SDL's dummy drivers ----------------------------------

@pytest.fixture
def player(workdir, monkeypatch):
    monkeypatch.setenv("SDL_VIDEODRIVER", "dummy")
    monkeypatch.setenv("SDL_AUDIODRIVER", "dummy")
    pygame = pytest.importorskip("pygame")
    from quarnel_play.console import open_console
    from quarnel_play.window import Player
    nes = open_console(DEMO_ROM)
    nes.setSaveDir(str(workdir))
    made = Player(nes, parse_keys(None), scale=2)
    yield made, pygame
    if pygame.display.get_init():  # a test that did not close its player
        made.close()


def pump(player, pygame, seconds):
    ends = time.monotonic() + seconds
    while time.monotonic() < ends:
        for event in pygame.event.get():
            player.handle(event)
        player.update_inputs()
        player.draw()
        time.sleep(0.005)


def pump_until(player, pygame, condition):
    """Pumps the window until `condition` holds (a window that never gets
    there ends at the test's timeout)."""
    while not condition():
        pump(player, pygame, 0.02)


def key(pygame, kind, code):
    pygame.event.post(pygame.event.Event(kind, key=code, mod=0, unicode="", scancode=0))


def test_window_plays_with_keys_saves_loads_and_closes(player):
    player, pygame = player
    nes = player.nes
    player.start()
    pump_until(player, pygame, lambda: player.frames_seen >= 10)
    assert player.screen.get_size() == (512, 480)
    start_x = t.cpu(nes).busRead(0x03)  # the demo keeps the robot's x at $03
    key(pygame, pygame.KEYDOWN, pygame.K_RIGHT)
    pump_until(player, pygame, lambda: t.cpu(nes).busRead(0x03) - start_x >= 20)
    key(pygame, pygame.KEYUP, pygame.K_RIGHT)
    pump(player, pygame, 0.1)
    moved_x = t.cpu(nes).busRead(0x03)
    pump(player, pygame, 0.2)
    assert t.cpu(nes).busRead(0x03) == moved_x  # released: the robot stands
    key(pygame, pygame.KEYDOWN, pygame.K_3)      # slot 3
    key(pygame, pygame.KEYDOWN, pygame.K_F5)     # save
    pump_until(player, pygame, lambda: "saved slot 3" in player.notes)
    assert os.path.getsize(os.path.join(nes.getSaveDir(), "3")) == 82189
    key(pygame, pygame.KEYDOWN, pygame.K_LEFT)
    pump_until(player, pygame, lambda: t.cpu(nes).busRead(0x03) < moved_x)
    key(pygame, pygame.KEYUP, pygame.K_LEFT)
    pump(player, pygame, 0.1)
    key(pygame, pygame.KEYDOWN, pygame.K_F9)     # load
    pump_until(player, pygame, lambda: "loaded slot 3" in player.notes)
    assert t.cpu(nes).busRead(0x03) == moved_x
    key(pygame, pygame.KEYDOWN, pygame.K_p)      # pause: the console stops stepping
    pump_until(player, pygame, lambda: player.paused)
    frozen = nes.cycleCount()
    pump(player, pygame, 0.2)
    assert nes.cycleCount() == frozen
    key(pygame, pygame.KEYDOWN, pygame.K_p)
    key(pygame, pygame.KEYDOWN, pygame.K_TAB)    # fast
    pump_until(player, pygame, lambda: player.fast and nes.cycleCount() > frozen)
    key(pygame, pygame.KEYDOWN, pygame.K_TAB)
    pump_until(player, pygame, lambda: not player.fast)
    key(pygame, pygame.KEYDOWN, pygame.K_ESCAPE)
    pump_until(player, pygame, lambda: player.done)
    player.close()
    with pytest.raises(RuntimeError):
        nes.stop()  # already stopped by close()


def test_short_tap_reaches_the_game(player):
    player, pygame = player
    nes = player.nes
    player.start()
    pump(player, pygame, 0.2)
    start_x = t.cpu(nes).busRead(0x03)
    # Down and up in the same pass of the loop, as a quick tap arrives.
    key(pygame, pygame.KEYDOWN, pygame.K_RIGHT)
    key(pygame, pygame.KEYUP, pygame.K_RIGHT)
    pump(player, pygame, 0.3)
    # A pixel a frame for the frames it was down: at least one, however busy the machine
    # (how soon it is let go again is test_tap_is_held_until_two_frames_began's part).
    assert t.cpu(nes).busRead(0x03) - start_x >= 1
    player.close()


def down_up(player, pygame, code):
    for kind in (pygame.KEYDOWN, pygame.KEYUP):
        player.handle(pygame.event.Event(kind, key=code, mod=0, unicode="", scancode=0))


def test_tap_is_held_until_two_frames_began(player):
    player, pygame = player
    down_up(player, pygame, pygame.K_x)  # A
    held = []
    for _ in range(4):
        player.update_inputs()
        held.append(player.held[0][0])
        player.frames_seen += 1  # the console begins a frame
    assert held == [True, True, False, False]


def test_held_key_stays_down_and_release_after_latch(player):
    player, pygame = player
    player.handle(pygame.event.Event(pygame.KEYDOWN, key=pygame.K_z, mod=0, unicode="", scancode=0))  # B
    for _ in range(5):
        player.update_inputs()
        assert player.held[0][1]
        player.frames_seen += 1
    player.handle(pygame.event.Event(pygame.KEYUP, key=pygame.K_z, mod=0, unicode="", scancode=0))
    player.update_inputs()
    assert not player.held[0][1]  # pressed long ago: let go at once


class FakeConsole:
    """Stands in for the console where only the player's wiring is under test."""

    def __init__(self):
        self.resets = 0

    def reset(self):
        self.resets += 1

    def drainAudio(self):
        return np.zeros(0, np.int16)


@pytest.fixture
def faked(player):
    """The player with its console replaced by a FakeConsole (the real one back for closing)."""
    made, pygame = player
    real, made.nes = made.nes, FakeConsole()
    yield made, pygame
    made.nes = real


def test_reset_key_resets_between_frames(faked):
    player, pygame = faked
    down_up(player, pygame, pygame.K_F2)
    assert player.nes.resets == 0  # not in the middle of a frame
    player.on_frame()
    assert player.nes.resets == 1 and player.notes[-1] == "reset"
    player.on_frame()
    assert player.nes.resets == 1


def test_reset_key_while_paused_resets_at_once(faked):
    player, pygame = faked
    player.paused = True
    down_up(player, pygame, pygame.K_F2)
    assert player.nes.resets == 1


def test_screenshot_key_writes_the_picture_into_the_save_folder(player, workdir):
    player, pygame = player
    picture = np.random.default_rng(5).integers(0, 256, (240, 256, 3), dtype=np.uint8)
    player.frame[:] = picture
    down_up(player, pygame, pygame.K_F12)
    down_up(player, pygame, pygame.K_F12)
    shots = sorted(workdir.glob("quarnel-*.png"))
    assert len(shots) == 2  # a second one does not overwrite the first
    for shot in shots:
        assert (read_png(shot) == picture).all()
    assert len(player.overlay()) == 1 and player.overlay()[0] in {f"screenshot {shot.name}" for shot in shots}


@pytest.mark.parametrize("code, text", [("K_3", "slot 3"), ("K_p", "paused"), ("K_TAB", "fast")])
def test_notes_show_on_the_picture(player, code, text):
    player, pygame = player
    player.start()
    pump(player, pygame, 0.2)
    key(pygame, pygame.KEYDOWN, getattr(pygame, code))
    pump(player, pygame, 0.1)
    assert text in player.overlay()
    shown = pygame.surfarray.array3d(player.screen).swapaxes(0, 1)
    with player.frame_lock:
        frame = player.frame.copy()
    # White text on a black band, top left; the demo's picture has no black up there.
    assert not (frame[:30, :80] == 0).all(axis=2).any()
    rows, columns = np.nonzero((shown[:60, :160] == 0).all(axis=2))
    assert len(rows) > 200
    band = shown[rows.min():rows.max() + 1, columns.min():columns.max() + 1]
    assert (band == 255).all(axis=2).sum() > 20
    player.close()


@pytest.mark.parametrize("code, shown", [("K_F5", "saved slot 1"), ("K_F9", "slot 1 is empty")])
def test_save_and_load_outcomes_show_on_the_picture(player, code, shown):
    player, pygame = player
    down_up(player, pygame, getattr(pygame, code))
    player.on_frame()  # the console's next frame does it
    assert player.overlay() == [shown] and player.notes == [shown]


def test_notes_go_away_but_pause_stays(player, monkeypatch):
    player, pygame = player
    import quarnel_play.window as window
    monkeypatch.setattr(window, "MESSAGE_SECONDS", 0.05)
    player.say("saved slot 1")
    assert player.overlay() == ["saved slot 1"]
    time.sleep(0.1)
    assert player.overlay() == []
    player.paused = True
    assert player.overlay() == ["paused"]


def test_fps_counter(workdir, monkeypatch):
    monkeypatch.setenv("SDL_VIDEODRIVER", "dummy")
    monkeypatch.setenv("SDL_AUDIODRIVER", "dummy")
    pygame = pytest.importorskip("pygame")
    from quarnel_play.window import Player
    made = Player(quarnel.NES(str(DEMO_ROM)), parse_keys(None), scale=1, show_fps=True, sound=False)
    try:
        made.start()
        pump(made, pygame, 1.5)
        counters = [line for line in made.overlay() if line.endswith(" fps")]
        assert len(counters) == 1
        # Frames counted over at least a second of wall time, while the console runs at 60 a second.
        assert 1 <= int(counters[0].split()[0]) <= 70
    finally:
        made.close()


def test_window_icon_and_scale_that_fits_the_screen(workdir, monkeypatch):
    monkeypatch.setenv("SDL_VIDEODRIVER", "dummy")
    pygame = pytest.importorskip("pygame")
    from quarnel_play.window import Player
    icons = []
    monkeypatch.setattr(pygame.display, "set_icon", lambda surface: icons.append(surface.get_size()))
    monkeypatch.setattr(pygame.display, "get_desktop_sizes", lambda: [(800, 600)])
    for scale, size in ((6, (512, 480)), (2, (512, 480)), (1, (256, 240))):
        made = Player(quarnel.NES(), parse_keys(None), scale=scale, sound=False)
        assert made.screen.get_size() == size  # 800 x 600 holds 3 x 256 across but only 2 x 240 down
        made.close()
    assert icons == [(32, 32)] * 3


def test_window_draws_the_picture_scaled(player):
    player, pygame = player
    player.start()
    pump_until(player, pygame, lambda: player.frames_seen >= 5)
    pump(player, pygame, 0.1)
    shown = pygame.surfarray.array3d(player.screen).swapaxes(0, 1)
    assert shown.shape == (480, 512, 3)
    with player.frame_lock:
        frame = player.frame.copy()
    assert (frame == SKY).all(axis=2).mean() > 0.3  # the demo's scene, not an empty frame
    assert (shown[::2, ::2] == frame).mean() > 0.95  # the picture, doubled (it may be a frame behind)
    player.close()


def test_window_runs_its_seconds_without_running_ahead(player):
    # How closely the window holds 60 frames a second, and at what CPU cost,
    # is measured in benchmarks/realtime.py.
    player, pygame = player
    started = time.monotonic()
    player.run(seconds=2)
    elapsed = time.monotonic() - started
    frames = player.nes.frameCount()
    assert elapsed >= 2  # it ran its seconds
    assert 0 < frames <= elapsed * 60.0988 + 1  # and never ahead of real time
    assert player.frames_seen > 0
    with pytest.raises(RuntimeError):
        player.nes.stop()  # run() stopped it


CLOSE_WHILE_SOUND_PLAYS = """
import os, sys, time
os.environ["SDL_VIDEODRIVER"] = os.environ["SDL_AUDIODRIVER"] = "dummy"
from quarnel_play import DEMO_ROM
from quarnel_play.console import open_console
from quarnel_play.keys import parse_keys
from quarnel_play.window import Player

class Console:
    # The console, except that dropping the frame callback (which close()
    # does right before it closes the sound device) keeps the interpreter
    # lock for 50 ms: long enough for SDL to want the sound callback.
    def __init__(self, nes):
        self.nes = nes
    def __getattr__(self, name):
        return getattr(self.nes, name)
    def perFrame(self, callback):
        self.nes.perFrame(callback)
        if callback is None:
            ends = time.monotonic() + 0.05
            while time.monotonic() < ends:
                pass

sys.setswitchinterval(1.0)  # no handing over of the interpreter lock meanwhile
for i in range(3):
    player = Player(Console(open_console(DEMO_ROM)), parse_keys(None), scale=1)
    player.start()
    time.sleep(0.1)
    player.close()
print("closed", i + 1)
"""


def test_close_while_the_sound_callback_waits(workdir):
    # SDL's audio thread calls the sound callback holding the device's lock,
    # and the callback waits for the interpreter lock: closing the device
    # while holding the interpreter lock would wait for ever. SDL catches
    # SIGTERM, so on a hang the child is killed outright at the timeout.
    pytest.importorskip("pygame")
    done = subprocess.run([sys.executable, "-c", CLOSE_WHILE_SOUND_PLAYS], capture_output=True, text=True,
                          timeout=60)
    assert done.returncode == 0, done.stderr
    assert "closed 3" in done.stdout


# --- The command's window options, under SDL's dummy drivers -----------------

@pytest.fixture
def play(workdir, monkeypatch):
    """play(*args) runs the `quarnel` command in this process and returns its
    exit code and what its Player looked like when it closed."""
    monkeypatch.setenv("SDL_VIDEODRIVER", "dummy")
    monkeypatch.setenv("SDL_AUDIODRIVER", "dummy")
    monkeypatch.setenv("XDG_DATA_HOME", str(workdir / "data"))
    pygame = pytest.importorskip("pygame")
    from quarnel_play import window
    # The dummy video driver's desktop is small; give the window room for --scale 4.
    monkeypatch.setattr(pygame.display, "get_desktop_sizes", lambda: [(1920, 1080)])
    seen = {}
    close = window.Player.close

    def recording_close(self):
        seen.update(size=self.screen.get_size(), fullscreen=bool(self.screen.get_flags() & pygame.FULLSCREEN),
                    device=self.device, codes=dict(self.codes), frames=self.nes.frameCount(),
                    folder=self.nes.getSaveDir())
        close(self)

    monkeypatch.setattr(window.Player, "close", recording_close)

    def run(*args):
        code = cli.main(list(args))
        return code, seen
    return run


def battery_cartridge(path, value):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(program(f"LDA #${value:02X}\nSTA $6000\nloop: JMP loop", battery=True))
    return path


@pytest.mark.parametrize("scale, size", [(1, (256, 240)), (2, (512, 480)), (4, (1024, 960))])
def test_scale_sizes_the_window(play, scale, size):
    code, seen = play("--seconds", "0.3", "--no-sound", "--scale", str(scale))
    assert code == 0
    assert seen["size"] == size and not seen["fullscreen"]


def test_fullscreen(play):
    code, seen = play("--seconds", "0.3", "--no-sound", "--fullscreen")
    assert code == 0 and seen["fullscreen"]


@pytest.mark.parametrize("args, sound", [(["--no-sound"], False), ([], True)])
def test_no_sound_opens_no_device(play, args, sound):
    code, seen = play("--seconds", "0.3", *args)
    assert code == 0
    assert (seen["device"] is not None) is sound


def test_keys_from_the_command_line(play):
    import pygame
    code, seen = play("--seconds", "0.3", "--no-sound", "--keys", "a=k,start=space")
    assert code == 0
    assert seen["codes"][pygame.K_k] == "a" and seen["codes"][pygame.K_SPACE] == "start"
    assert seen["codes"][pygame.K_z] == "b"  # the rest keep their defaults
    assert pygame.K_x not in seen["codes"]   # X was A's key


def test_bad_keys_from_the_command_line_are_one_line(workdir):
    done = run_cli("--keys", "jump=k", "--no-sound", "--seconds", "1",
                   env=dict(os.environ, SDL_VIDEODRIVER="dummy", SDL_AUDIODRIVER="dummy",
                            XDG_DATA_HOME=str(workdir)))
    assert done.returncode == 1
    assert "jump" in done.stderr and len(done.stderr.strip().splitlines()) == 1


def test_seconds_closes_the_window(play):
    started = time.monotonic()
    code, seen = play("--seconds", "1.5", "--no-sound")
    elapsed = time.monotonic() - started
    assert code == 0
    assert elapsed >= 1.5 and seen["frames"] > 0  # a window that never closes ends at the test's timeout


def test_save_dir_holds_slots_and_the_battery_file(play, workdir):
    rom = battery_cartridge(workdir / "game.nes", 0x5A)
    code, seen = play(str(rom), "--seconds", "0.5", "--no-sound", "--save-dir", "saves")
    assert code == 0
    folder = workdir / "saves"
    assert seen["folder"] == str(folder)
    assert (folder / "ram").read_bytes()[0] == 0x5A
    assert not (workdir / "ram").exists()


def test_a_save_folder_that_cannot_be_written_is_refused_at_start(play, workdir, monkeypatch):
    # As root no permission bit keeps a folder from being written: the refusal
    # of a read-only file system is played by the scratch file the check makes.
    import tempfile

    def read_only(*args, **kwargs):
        raise OSError(30, "Read-only file system")
    monkeypatch.setattr(tempfile, "TemporaryFile", read_only)
    battery_cartridge(workdir / "cave.nes", 0x3C)
    code, seen = play(str(workdir / "cave.nes"), "--seconds", "1")
    assert code == 1 and seen == {}
    assert not list((workdir / "data").rglob("ram"))


@pytest.mark.parametrize("xdg", [True, False])
def test_default_save_folder_is_per_game(play, workdir, monkeypatch, xdg):
    if not xdg:  # then under the home folder
        monkeypatch.delenv("XDG_DATA_HOME")
        monkeypatch.setenv("HOME", str(workdir / "home"))
    rom = battery_cartridge(workdir / "cave.nes", 0x3C)
    code, seen = play(str(rom), "--seconds", "0.5", "--no-sound")
    assert code == 0
    base = workdir / "data" if xdg else workdir / "home" / ".local" / "share"
    folder = base / "quarnel" / cartridge_key("cave", rom.read_bytes())
    assert seen["folder"] == str(folder)
    assert (folder / "ram").read_bytes()[0] == 0x3C


def test_two_games_with_one_file_name_keep_their_own_saves(play, workdir):
    first = battery_cartridge(workdir / "a" / "cave.nes", 0x11)
    second = battery_cartridge(workdir / "b" / "cave.nes", 0x22)
    for rom in (first, second, first):
        code, seen = play(str(rom), "--seconds", "0.3", "--no-sound")
        assert code == 0
        assert Path(seen["folder"]).name == cartridge_key("cave", rom.read_bytes())
    folders = {rom: workdir / "data" / "quarnel" / cartridge_key("cave", rom.read_bytes()) for rom in (first, second)}
    assert {rom: (folder / "ram").read_bytes()[0] for rom, folder in folders.items()} == {first: 0x11, second: 0x22}


def test_saves_of_the_old_folder_go_to_the_first_game_of_that_name(play, workdir):
    # Before save folders were keyed by content: one folder per file name.
    old = workdir / "data" / "quarnel" / "cave"
    old.mkdir(parents=True)
    (old / "ram").write_bytes(b"\x99" * 8192)
    (old / "3").write_bytes(b"slot three")
    # A cartridge that stores nothing, so the copied battery file stays as it was.
    first = workdir / "a" / "cave.nes"
    first.parent.mkdir()
    first.write_bytes(program("loop: JMP loop", battery=True, chr=bytes(8192)))
    code, seen = play(str(first), "--seconds", "0.3", "--no-sound")
    assert code == 0
    folder = Path(seen["folder"])
    assert folder.name == cartridge_key("cave", first.read_bytes())
    assert (folder / "3").read_bytes() == b"slot three"
    assert (folder / "ram").read_bytes()[:4] == b"\x99" * 4
    # Another cartridge of that name starts blank, and the old folder is untouched.
    second = battery_cartridge(workdir / "b" / "cave.nes", 0x22)
    code, seen = play(str(second), "--seconds", "0.3", "--no-sound")
    assert code == 0
    assert not (Path(seen["folder"]) / "3").exists()
    assert (old / "ram").read_bytes() == b"\x99" * 8192 and (old / "3").read_bytes() == b"slot three"


# --- The parts ------------------------------------------------------------------

@pytest.mark.parametrize("text, frame, port, held", [
    ("60 start", 60, 0, {"start"}),
    ("60 start", 61, 0, set()),
    ("10-20 a+right", 15, 0, {"a", "right"}),
    ("10-20 A+Right port 1", 15, 1, {"a", "right"}),
    ("10-20 a port 1", 15, 0, set()),
    ("5 b\n5 select  # two entries on one frame", 5, 0, {"b", "select"}),
])
def test_input_script(text, frame, port, held):
    assert pressed_on(parse_script(text), frame, port) == held


@pytest.mark.parametrize("text, message", [
    ("x start", "line 1"), ("5 jump", "unknown button 'jump'"), ("9-3 a", "runs backwards"),
    ("1 a port 2", "line 1"),
])
def test_input_script_errors(text, message):
    with pytest.raises(ScriptError, match=message):
        parse_script(text)


def test_states_order():
    assert states({"a", "right"}) == [True, False, False, False, False, False, False, True]


def test_key_map():
    keys = parse_keys("a=k, start=space")
    assert keys["a"] == "k" and keys["start"] == "space" and keys["b"] == "z"
    for bad in ("a", "jump=k", "a="):
        with pytest.raises(KeyMapError):
            parse_keys(bad)


@pytest.mark.parametrize("text, message", [
    ("a=p", "'p' is the player's pause key; choose another key for a"),
    ("start=f12", "screenshot"), ("b=5", "save slot"), ("select=Tab", "speed"), ("up=escape", "quit"),
    ("down=f2", "reset"), ("left=f5", "save"), ("right=f9", "load"), ("a=f11", "fullscreen"),
])
def test_key_map_refuses_the_player_keys(text, message):
    with pytest.raises(KeyMapError, match=re.escape(message)):
        parse_keys(text)


def test_help_line_shows_remaps():
    assert help_line(parse_keys(None)).startswith(
        "keys: X = A, Z = B, Right Shift = Select, Return = Start, Up = Up, Down = Down, Left = Left, Right = Right;")
    line = help_line(parse_keys("a=k,start=space"))
    assert "K = A" in line and "Space = Start" in line and "X = A" not in line and "Z = B" in line
    assert "P pause" in line and "F2 reset" in line and "F12 screenshot" in line


def test_sample_buffer_bounds_delay_and_fills_gaps():
    buffer = SampleBuffer(target=2048, limit=4096)
    for value in range(1, 7):
        buffer.push(np.full(1024, value, "<i2").tobytes())
    # The fifth block took it past the limit: back to the target, oldest dropped.
    assert len(buffer) == 3072 and buffer.dropped == 3072
    out = buffer.pull(4000)
    assert (out[0], out[1024], out[3071], out[3072]) == (4, 5, 6, 6) and buffer.padded == 928
    assert list(buffer.pull(4)) == [6, 6, 6, 6]  # holds the last sample: no click


def test_png_round_trip(tmp_path):
    picture = np.random.default_rng(1).integers(0, 256, (7, 5, 3), dtype=np.uint8)
    path = tmp_path / "pic.png"
    with open(path, "wb") as f:
        f.write(png_bytes(picture))
    assert (read_png(path) == picture).all()


def test_cli_arguments():
    with pytest.raises(SystemExit):
        cli.parse_arguments(["--frames", "-1"])
    args = cli.parse_arguments(["game.nes", "--headless", "--frames", "5"])
    assert (args.rom, args.headless, args.frames) == ("game.nes", True, 5)


class FakeStick:
    def __init__(self, buttons=(), hat=(0, 0), axes=(0.0, 0.0)):
        self.buttons, self.hat, self.axes = set(buttons), hat, axes

    def get_numbuttons(self):
        return 12

    def get_button(self, index):
        return index in self.buttons

    def get_numhats(self):
        return 1

    def get_hat(self, index):
        return self.hat

    def get_numaxes(self):
        return 2

    def get_axis(self, index):
        return self.axes[index]


@pytest.mark.parametrize("stick, pressed", [
    (FakeStick(buttons={0}), {"a"}),
    (FakeStick(buttons={1, 7}), {"b", "start"}),
    (FakeStick(buttons={6}), {"select"}),
    (FakeStick(hat=(1, 1)), {"right", "up"}),
    (FakeStick(hat=(-1, -1)), {"left", "down"}),
    (FakeStick(axes=(-0.9, 0.8)), {"left", "down"}),
    (FakeStick(axes=(0.3, -0.2)), set()),
])
def test_gamepad_mapping(player, stick, pressed):
    player, pygame = player
    assert player.pad_buttons(stick) == pressed


def test_two_gamepads_feed_both_ports(player):
    player, pygame = player
    player.joysticks = {5: FakeStick(buttons={0}), 9: FakeStick(hat=(1, 0))}
    player.keyboard = {"start"}
    player.update_inputs()
    assert player.held == [states({"a", "start"}), states({"right"})]


# --- The config file ------------------------------------------------------------

def test_config_file_maps_keys_and_gamepad(workdir):
    path = workdir / "quarnel.ini"
    path.write_text("[keys]\na = k   # jump\nstart = space\n\n[gamepad]\na = 2\nstart = 11\n")
    keys, pad = read_config(path)
    assert keys == {**parse_keys(None), "a": "k", "start": "space"}
    # a and start move to the file's buttons; the other defaults stay.
    assert pad == {1: "b", 2: "a", 6: "select", 8: "select", 11: "start"}


def test_missing_config_file_gives_the_defaults(workdir):
    assert read_config(workdir / "absent.ini") == (parse_keys(None), DEFAULT_PAD_BUTTONS)


@pytest.mark.parametrize("text, message", [
    ("[keys]\njump = k\n", "[keys]: unknown button 'jump'"),
    ("[keys]\na = p\n", "'p' is the player's pause key"),
    ("[keys]\na =\n", "expected BUTTON=KEY"),
    ("[gamepad]\nb = two\n", "[gamepad]: b needs a gamepad button number, got 'two'"),
    ("[gamepad]\nturbo = 3\n", "[gamepad]: unknown button 'turbo'"),
    ("[sound]\nvolume = 3\n", "unknown section [sound]"),
    ("a = k\n", "config file"),
])
def test_config_file_errors_name_the_file(workdir, text, message):
    path = workdir / "quarnel.ini"
    path.write_text(text)
    with pytest.raises(KeyMapError, match=re.escape(message)) as info:
        read_config(path)
    assert str(info.value).startswith(f"config file {path}")


def test_command_reports_a_bad_config_file_in_one_line(workdir):
    (workdir / "bad.ini").write_text("[keys]\nselect = f12\n")
    env = {**os.environ, "SDL_VIDEODRIVER": "dummy", "SDL_AUDIODRIVER": "dummy", "XDG_DATA_HOME": str(workdir)}
    for args, message in ((["--config", "bad.ini"], "'f12' is the player's screenshot key"),
                          (["--config", "none.ini"], "no config file at"),
                          (["--keys", "start=p"], "'p' is the player's pause key"),
                          (["--keys", "a=notakey"], "unknown key 'notakey' for a")):
        done = run_cli(*args, "--seconds", "0.1", env=env)
        assert done.returncode == 1
        assert message in done.stderr and len(done.stderr.strip().splitlines()) == 1


def test_window_command_prints_the_mapped_keys_and_refuses_an_unsupported_mapper(workdir):
    (workdir / "good.ini").write_text("[keys]\na = k\n")
    (workdir / "mapper250.nes").write_bytes(ines(bytes(16384), mapper=250))
    env = {**os.environ, "SDL_VIDEODRIVER": "dummy", "SDL_AUDIODRIVER": "dummy", "XDG_DATA_HOME": str(workdir)}
    played = run_cli("--config", "good.ini", "--keys", "b=j", "--seconds", "0.3", "--no-sound", env=env)
    assert played.returncode == 0, played.stderr
    assert "K = A, J = B, Right Shift = Select" in played.stdout
    refused = run_cli("mapper250.nes", "--seconds", "0.3", env=env)
    assert refused.returncode == 1
    assert refused.stderr.strip().splitlines() == [
        f"quarnel: mapper250.nes: unsupported mapper 250 (supported: {LISTING}): its program banks are not loaded; "
        "--force runs it anyway"]


def test_quick_gamepad_press_is_latched_on_its_port(player):
    player, pygame = player
    player.joysticks = {5: FakeStick(), 9: FakeStick()}  # nothing held when the loop looks
    player.handle(pygame.event.Event(pygame.JOYBUTTONDOWN, instance_id=9, button=7, joy=1))  # Start, second pad
    player.handle(pygame.event.Event(pygame.JOYBUTTONDOWN, instance_id=5, button=42, joy=0))  # not mapped
    held = []
    for _ in range(3):
        player.update_inputs()
        held.append((player.held[0], player.held[1]))
        player.frames_seen += 1
    assert held == [(states(set()), states({"start"}))] * 2 + [(states(set()), states(set()))]
