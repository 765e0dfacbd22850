"""The window: the picture scaled by a whole factor, sound, the keyboard and
up to two gamepads, with the console running on its own thread."""
from __future__ import annotations

import ctypes
import os
import threading
import time

import numpy as np
import quarnel

from quarnel_play.audio import SAMPLE_RATE, SampleBuffer
from quarnel_play.console import stdout_silenced
from quarnel_play.inputs import states
from quarnel_play.keys import DEFAULT_PAD_BUTTONS, key_codes

HELP = ("keys: arrows move, X = A, Z = B, Enter = Start, Right Shift = Select; "
        "P pause, 1-9 choose slot, F5 save, F9 load, F11 fullscreen, Tab speed, Esc quit")


class NoDisplay(RuntimeError):
    """No window can be opened here."""


def _sdl_library():
    """The SDL library pygame runs on, loaded again through ctypes (which gives
    the same handle), or None where it cannot be found."""
    try:
        with open("/proc/self/maps") as maps:
            paths = {line.split(None, 5)[-1].strip() for line in maps if "/libSDL2-2" in line}
    except OSError:
        return None
    for path in sorted(paths):
        try:
            return ctypes.CDLL(path)
        except OSError:
            continue
    return None


def _pause_device(device) -> None:
    """Stops the sound callback for good before the device closes.

    SDL's audio thread calls the callback holding the device's lock, and the
    callback needs the interpreter lock. pygame's pause and close wait for the
    device's lock while holding the interpreter lock, so a callback that is
    just starting would wait for them and they for it. A ctypes call lets go
    of the interpreter lock while it waits: the callback in flight finishes,
    and a paused device calls it no more."""
    sdl = _sdl_library()
    if sdl is None:
        device.pause(1)
        return
    sdl.SDL_PauseAudioDevice.argtypes = [ctypes.c_uint32, ctypes.c_int]
    sdl.SDL_PauseAudioDevice.restype = None
    sdl.SDL_PauseAudioDevice(device.deviceid, 1)


class Player:
    def __init__(self, nes: quarnel.NES, keys: dict[str, str], *, scale: int = 3, fullscreen: bool = False,
                 sound: bool = True, title: str = "quarnel"):
        os.environ.setdefault("PYGAME_HIDE_SUPPORT_PROMPT", "1")
        import pygame
        self.pg = pygame
        try:
            with stdout_silenced(descriptor=2):  # SDL's own notes while it looks for a screen
                pygame.display.init()
        except pygame.error as error:
            raise NoDisplay(str(error)) from None
        # Without a screen SDL falls back to drawing nowhere; only a driver
        # asked for by name (tests use "dummy") may do that.
        driver = pygame.display.get_driver()
        if driver in ("offscreen", "dummy") and os.environ.get("SDL_VIDEODRIVER") != driver:
            pygame.display.quit()
            raise NoDisplay("no X11 or Wayland display found")
        pygame.joystick.init()
        self.nes, self.scale, self.fullscreen, self.title = nes, scale, fullscreen, title
        self.codes = key_codes(keys, pygame.key.key_code)
        self.pads = [quarnel.Controller(), quarnel.Controller()]
        for port, pad in enumerate(self.pads):
            nes.setController(pad, port)
        self.keyboard: set[str] = set()
        self.joysticks: dict[int, object] = {}
        self.held = [None, None]
        self.image = nes.getImg()
        self.frame = np.zeros((240, 256, 3), np.uint8)
        self.frame_lock = threading.Lock()
        self.frames_seen = 0
        self.shown = -1
        self.buffer = SampleBuffer()
        self.sound = sound
        self.device = None
        self.requests: list[tuple[str, int]] = []   # saves and loads, done between two steps
        self.notes: list[str] = []                  # outcomes of those, for the title bar
        self.paused = self.fast = self.done = False
        self.fast_thread = None
        self.slot = 1
        self.surface = pygame.Surface((256, 240))
        self.open_window()

    # --- the console's side (its thread, with the interpreter lock) ---------

    def on_frame(self) -> None:
        with self.frame_lock:
            np.copyto(self.frame, self.image)
            self.frames_seen += 1
        block = self.nes.getAudio()
        if block and not self.fast:
            self.buffer.push(block)
        while self.requests:
            kind, slot = self.requests.pop(0)
            try:
                if kind == "save":
                    self.nes.saveState(slot)
                    self.notes.append(f"saved slot {slot}")
                else:
                    loaded = self.nes.loadState(slot)
                    self.notes.append(f"loaded slot {slot}" if loaded else f"slot {slot} is empty")
            except (OSError, ValueError) as error:
                self.notes.append(f"slot {slot}: {error}")

    # --- setting up and tearing down ------------------------------------------

    def open_window(self) -> None:
        pg = self.pg
        if self.fullscreen:
            self.screen = pg.display.set_mode((0, 0), pg.FULLSCREEN)
        else:
            self.screen = pg.display.set_mode((256 * self.scale, 240 * self.scale))
        self.update_title()
        self.shown = -1

    def open_sound(self) -> None:
        if not self.sound:
            return
        try:
            import pygame._sdl2 as sdl2
            from pygame._sdl2.audio import AUDIO_S16, AudioDevice, get_audio_device_names
            sdl2.init_subsystem(sdl2.INIT_AUDIO)
            names = get_audio_device_names(False)
            self.device = AudioDevice(devicename=names[0] if names else "", iscapture=False, frequency=SAMPLE_RATE,
                                      audioformat=AUDIO_S16, numchannels=1, chunksize=512, allowed_changes=0,
                                      callback=self._fill)
            self.device.pause(0)
        except Exception as error:  # no device, no driver: play on in silence
            print(f"quarnel: no sound ({error})")
            self.device = None

    def _fill(self, device, memory) -> None:
        memory[:] = self.buffer.pull(len(memory) // 2).tobytes()

    def start(self) -> None:
        self.nes.perFrame(self.on_frame)
        self.open_sound()
        self.nes.start()

    def close(self) -> None:
        """Stops the console cleanly (a battery cartridge's RAM is written)."""
        self.set_fast(False, restart=False)
        try:
            self.nes.stop()
        except RuntimeError:
            pass  # paused: already stopped, and the battery file written then
        self.nes.perFrame(None)
        if self.device is not None:
            _pause_device(self.device)
            self.device.close()
            self.device = None
        self.pg.display.quit()

    # --- controls --------------------------------------------------------------

    def set_paused(self, paused: bool) -> None:
        # Stopping and starting again keeps a paused console from using a
        # core; start() lines emulated time up with wall time on resuming.
        if paused == self.paused:
            return
        self.set_fast(False)
        self.paused = paused
        if paused:
            self.nes.stop()
        else:
            self.nes.start()
        self.update_title()

    def set_fast(self, fast: bool, restart: bool = True) -> None:
        """Fast: frames as quickly as the host runs them, without sound."""
        if fast == self.fast or (fast and self.paused):
            return
        if fast:
            self.nes.stop()
            self.fast = True
            self.fast_thread = threading.Thread(target=self._run_fast, daemon=True)
            self.fast_thread.start()
        else:
            self.fast = False
            self.fast_thread.join()
            self.fast_thread = None
            if restart:
                self.nes.start()
        self.update_title()

    def _run_fast(self) -> None:
        while self.fast:
            self.nes.runFrame()

    def toggle_fullscreen(self) -> None:
        self.fullscreen = not self.fullscreen
        self.open_window()

    def update_title(self) -> None:
        state = " [paused]" if self.paused else " [fast]" if self.fast else ""
        note = f" - {self.notes[-1]}" if self.notes else ""
        self.pg.display.set_caption(f"{self.title}{state} slot {self.slot}{note}")

    def handle(self, event) -> None:
        pg = self.pg
        if event.type == pg.QUIT:
            self.done = True
        elif event.type == pg.KEYDOWN:
            if event.key in self.codes:
                self.keyboard.add(self.codes[event.key])
            elif event.key == pg.K_ESCAPE:
                self.done = True
            elif event.key == pg.K_p:
                self.set_paused(not self.paused)
            elif event.key == pg.K_TAB:
                self.set_fast(not self.fast)
            elif event.key == pg.K_F11:
                self.toggle_fullscreen()
            elif event.key in (pg.K_F5, pg.K_F9):
                self.requests.append(("save" if event.key == pg.K_F5 else "load", self.slot))
                if self.paused:  # no frames come while paused: do it now
                    self.on_frame()
            elif pg.K_1 <= event.key <= pg.K_9:
                self.slot = event.key - pg.K_0
                self.update_title()
        elif event.type == pg.KEYUP and event.key in self.codes:
            self.keyboard.discard(self.codes[event.key])
        elif event.type == pg.JOYDEVICEADDED:
            stick = pg.joystick.Joystick(event.device_index)
            self.joysticks[stick.get_instance_id()] = stick
        elif event.type == pg.JOYDEVICEREMOVED:
            self.joysticks.pop(event.instance_id, None)

    def pad_buttons(self, stick) -> set[str]:
        pressed = {name for index, name in DEFAULT_PAD_BUTTONS.items()
                   if index < stick.get_numbuttons() and stick.get_button(index)}
        x = y = 0.0
        if stick.get_numhats():
            x, y = stick.get_hat(0)
            y = -y
        if stick.get_numaxes() >= 2:
            x = x or (stick.get_axis(0) if abs(stick.get_axis(0)) > 0.5 else 0)
            y = y or (stick.get_axis(1) if abs(stick.get_axis(1)) > 0.5 else 0)
        pressed |= {"left"} if x < 0 else {"right"} if x > 0 else set()
        pressed |= {"up"} if y < 0 else {"down"} if y > 0 else set()
        return pressed

    def update_inputs(self) -> None:
        sticks = [self.joysticks[key] for key in sorted(self.joysticks)]
        wanted = [set(self.keyboard), set()]
        for port, stick in enumerate(sticks[:2]):
            wanted[port] |= self.pad_buttons(stick)
        for port, pressed in enumerate(wanted):
            now = states(pressed)
            if now != self.held[port]:
                self.pads[port].updateInputs(now)
                self.held[port] = now

    def draw(self) -> None:
        with self.frame_lock:
            if self.frames_seen == self.shown:
                return
            self.shown = self.frames_seen
            self.pg.surfarray.blit_array(self.surface, self.frame.swapaxes(0, 1))
        width, height = self.screen.get_size()
        factor = max(1, min(width // 256, height // 240))
        area = self.pg.Rect(0, 0, 256 * factor, 240 * factor)
        area.center = (width // 2, height // 2)
        self.pg.transform.scale(self.surface, area.size, self.screen.subsurface(area))
        self.pg.display.flip()

    def run(self, seconds: float | None = None) -> None:
        """Plays until the window closes (or for `seconds`), then stops the console."""
        self.start()
        clock = self.pg.time.Clock()
        ends = None if seconds is None else time.monotonic() + seconds
        notes = 0
        try:
            while not self.done and (ends is None or time.monotonic() < ends):
                for event in self.pg.event.get():
                    self.handle(event)
                self.update_inputs()
                self.draw()
                if len(self.notes) != notes:
                    notes = len(self.notes)
                    self.update_title()
                clock.tick(120)
        finally:
            self.close()
