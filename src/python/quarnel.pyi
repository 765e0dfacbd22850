"""An NES console: load an iNES cartridge, run it, read picture, sound and memory."""
import os
from typing import Callable, Literal, Sequence, SupportsFloat, SupportsIndex, overload

import numpy
import numpy.typing

_Text = str | bytes | bytearray
_Path = _Text | os.PathLike[str] | os.PathLike[bytes]
_Bytes = numpy.typing.NDArray[numpy.uint8]
_State = bool | SupportsIndex | SupportsFloat | numpy.bool_ | None
_Accuracy = Literal["standard", "hardware"]
_Region = Literal["ntsc", "pal", "dendy"]

__version__: str
# The supported cartridge boards: iNES mapper number -> board name.
MAPPERS: dict[int, str]

def saveFolderFor(image: bytes, name: _Path = "") -> str:
    """The save folder a console made from this iNES image gets when no
    save_dir is given: $XDG_DATA_HOME/quarnel/<stem of name>-<64-bit hash of
    the image> (~/.local/share/quarnel/... without XDG_DATA_HOME, and
    ./quarnel/... without a home either; stem "cartridge" without a name).
    Nothing is made or read."""

class NES:
    """A console with its cartridge, CPU, picture unit (PPU) and audio unit (APU).

    Drive it frame by frame with `runFrame`, or on a thread of its own with
    `start`/`stop` at `CLOCK_SPEED` cycles per second of wall time.

    Dropping the last reference to a running console stops it (after the step
    under way, also when that happens in its own frame callback or in a
    garbage collection on its run thread) and writes the battery file; a
    battery file that cannot be written then, or at interpreter exit, is
    reported through sys.unraisablehook as an OSError naming the file."""

    @overload
    def __init__(self, rom_image: bytes | bytearray | memoryview, CLOCK_SPEED: int = 1789773, *,
                 quiet: bool = False, save_dir: _Path | None = None, accuracy: _Accuracy = "standard",
                 region: _Region | None = None, ram_seed: int = 0) -> None:
        """A console with the iNES image itself: bytes or a bytearray that begin
        with "NES" 0x1A (others are taken as a path), or any memoryview. Its own
        save folder is named "cartridge-<hash of the image>"."""
    @overload
    def __init__(self, rom_name: _Path, CLOCK_SPEED: int = 1789773, *, quiet: bool = False,
                 save_dir: _Path | None = None, accuracy: _Accuracy = "standard", region: _Region | None = None,
                 ram_seed: int = 0) -> None:
        """A console with the iNES file at the path `rom_name` (str, bytes or
        os.PathLike such as pathlib.Path).

        `quiet=True` prints nothing on standard output, neither now nor at a
        later reset (warnings stay warnings); the process's descriptors are
        never touched. The battery file "ram" and the save slots go into
        `save_dir`, an existing folder (else OSError naming it), or by default
        into the cartridge's own folder, quarnel.saveFolderFor(image, rom_name):
        named after the file and its content, so two games never share one. It
        is made when a file is first written into it; getSaveDir() names it.

        `CLOCK_SPEED` is the CPU clock in Hz; 0 or less runs unlimited; the
        default, NTSC's 1789773, paces a PAL or Dendy hardware console at
        its own region's clock (1662607 or 1773448 Hz). Raises
        OSError (FileNotFoundError, ...) naming the path when the file cannot be
        read, and ValueError when it is not an iNES image, not a regular file
        (a device or FIFO is never opened) or larger than an iNES image can be
        (16 + 512 + 4095 x 16384 + 4095 x 8192 bytes). A battery cartridge
        whose battery file exists but cannot be read raises OSError naming it.
        Warns (RuntimeWarning) of an unsupported mapper, a truncated image or a
        header without PRG ROM, and runs the cartridge all the same.

        `accuracy` chooses the model the console runs: "standard" (the
        default: simplified timing, the fastest) or "hardware" (every CPU bus
        cycle, the PPU and APU as the chips behave). `region` ("ntsc", "pal"
        or "dendy"; None takes an NES 2.0 header's timing, else NTSC) times
        the hardware model for that TV system: PAL runs 312 lines a frame at
        16 PPU dots per 5 CPU cycles, the Dendy 312 lines at 3 dots a cycle
        with vblank from line 291, both without NTSC's short odd frames and
        at about 50 frames a second. `ram_seed` fills the 2 KiB of
        internal RAM at power-on: 0 with zeros, any other value with bytes
        drawn from it, the same on every run and platform. A snapshot names
        its model and region, and restores only into a console of both."""
    @overload
    def __init__(self, CLOCK_SPEED: int = 1789773, *, quiet: bool = False, save_dir: _Path | None = None,
                 accuracy: _Accuracy = "standard", region: _Region | None = None, ram_seed: int = 0) -> None:
        """A console with the built-in blank cartridge (16 KiB of zeros); no
        folder of its own: its slots go into `save_dir` or the working folder."""
    @overload
    def __init__(self, rom_file: object, CLOCK_SPEED: int = 1789773, *, quiet: bool = False,
                 save_dir: _Path | None = None, accuracy: _Accuracy = "standard", region: _Region | None = None,
                 ram_seed: int = 0) -> None:
        """A console with the image that `rom_file.read()` returns (an open
        binary file, io.BytesIO, ...); warns as the path form does. Its own save
        folder is named after `rom_file.name` when it has one.

        Raises TypeError when `read()` returns None (a non-blocking stream)."""
    @property
    def accuracy(self) -> _Accuracy:
        """The model the console runs: "standard" or "hardware"."""
    @property
    def region(self) -> _Region:
        """The TV system the console is timed for: "ntsc", "pal" or "dendy"."""
    @property
    def clockSpeed(self) -> int:
        """The CPU clock the console is paced at, in Hz: CLOCK_SPEED, whose
        default stands for the region's own clock (1789773 NTSC, 1662607 PAL,
        1773448 Dendy in the hardware model); 2147483647 for the unlimited
        clock."""
    @property
    def frameRate(self) -> float:
        """Frames a second at clockSpeed: about 60.0988 for NTSC, 50.0070 for
        PAL and the Dendy (29780.5, 33247.5 and 35464 CPU cycles a frame with
        rendering on)."""
    def cpuMem(self) -> _Bytes:
        """Writable view of the 64 KiB CPU memory image; writes bypass the bus."""
    def ppuMem(self) -> _Bytes:
        """Writable view of the 16 KiB of PPU memory (patterns, nametables, palette)."""
    def OAM(self) -> _Bytes:
        """Writable view of the 256 bytes of sprite memory (64 x Y, tile, attributes, X)."""
    def getImg(self) -> _Bytes:
        """Writable view of the picture: shape (240, 256, 3), RGB; [y, x] is pixel (x, y).

        Read it from the frame callback to see one whole frame."""
    def colorLookup(self) -> _Bytes:
        """View of the module's 64-entry RGB palette table, shape (64, 3).

        Shared by all units; the emulator never reads it. The view holds only
        the table: it keeps no console alive."""
    def getAudio(self) -> bytes:
        """The latest completed block of 1024 signed 16-bit mono samples at
        44100 Hz (2048 bytes, little-endian) once, else empty bytes.

        A block completes about every 23.2 ms of emulated time; blocks completed
        between two calls are not kept. For all the sound, use drainAudio."""
    def drainAudio(self) -> numpy.typing.NDArray[numpy.int16]:
        """Every sample made since the last call (or construction), oldest
        first, as a new int16 array: mono, 44100 Hz, no gaps between calls.

        Up to 65536 samples (about 1.5 s) are kept between two calls; beyond
        that the oldest are lost and a RuntimeWarning says how many. A restore
        or reset does not empty it. Independent of getAudio: each hands out
        every sample once."""
    def start(self) -> None:
        """Run the console on a thread of its own at its clock speed.

        Raises RuntimeError while a run thread exists (also one that ended
        because the frame callback raised, or that was stopped from the
        callback: stop() it first), and when called from a frame callback
        inside runFrame."""
    def stop(self) -> None:
        """End the run thread, then write the battery RAM file of a battery cartridge.

        Raises RuntimeError when the console was not running (after writing the
        battery file) or when called from the frame callback (the thread then
        ends after the current step; a stop() from another thread joins it),
        and OSError naming the battery file when it cannot be written (the
        console stops anyway). When both happen, the RuntimeError is raised with
        the OSError as its __cause__. Of two stop() calls at once, one stops the
        thread and the other waits for it and raises RuntimeError "not running".
        The battery file is replaced whole: a failed write keeps the old file."""
    def saveState(self, slot: int) -> None:
        """Write the machine to the slot file named by `slot` in the save folder.

        Safe while running, also from several threads: waits until the run
        thread is between two steps. Each save writes a temporary file of its
        own beside the slot and renames it over the slot, so a failed save
        keeps the slot's old file and two saves never mix. A slot that is a
        symbolic link stays one (the file it names is replaced). Raises OSError
        naming the file, PermissionError for a slot file that cannot be opened
        for writing. Removes temporary files of the slot left by a process that
        has ended."""
    def loadState(self, slot: int) -> bool:
        """Restore the machine from the slot's file; False when the slot has none.

        Raises ValueError (file too short, PC out of range) or OSError, changing
        nothing. Mapper values in the file are brought into the ranges their
        registers can hold (MMC3: flags 0/1, IRQ counter -1 to 255; UxROM: bank
        0-15; CNROM: a bank of the cartridge)."""
    def setPaused(self, paused: bool) -> None:
        """Pause (True) or resume (False) the run thread; paused time is not made up."""
    def setSaveDir(self, path: _Path) -> bool:
        """Make `path` the folder of save-state slots if it exists; False otherwise."""
    def getSaveDir(self) -> str:
        """The save folder: the cartridge's own or save_dir at construction
        (empty for the blank cartridge without save_dir), or what setSaveDir
        set since; decoded as os.fsdecode does, so a folder whose name is not
        UTF-8 comes back usable."""
    def setController(self, controller: Controller, port: int) -> None:
        """Attach a joypad to port 0 ($4016) or 1 ($4017); the console keeps it alive.

        While running it waits until the run thread is between two steps, so
        the pad it replaces is never read after this returns. Raises
        ValueError for another port and TypeError for None."""
    def frameCount(self) -> int:
        """Frames the PPU has completed."""
    def cycleCount(self) -> int:
        """CPU cycles since reset."""
    def runFrame(self) -> None:
        """Emulate until the PPU starts a new frame (about 29781 CPU cycles).

        Steps without the interpreter lock (taking it only for the frame
        callback), so consoles on several threads run at once. Raises
        RuntimeError while a run thread exists (also one stopped from its frame
        callback that has not ended yet) or another thread is in runFrame with
        this console; an exception from the frame callback passes through.
        Meanwhile saveState, loadState, snapshot, restore, reset and
        setController from other threads wait for it to return."""
    def perFrame(self, callback: Callable[[], None] | None) -> None:
        """Call `callback` after every frame (None: call nothing).

        On the run thread it runs with the interpreter lock taken; an exception
        it raises there is reported through sys.unraisablehook and stops the thread.
        A callback that refers to its own console does not keep it alive: the
        garbage collector frees both, and a console that is let go of calls
        its callback no more."""
    def snapshot(self) -> bytes:
        """The whole machine as bytes, to give back to `restore`.

        Holds the CPU registers and interrupt lines, all memories (CPU memory,
        PPU memory with the palette, OAM), every PPU register, latch, counter
        and sprite-line state, every APU channel with the frame sequencer, the
        audio block being filled and one not yet taken, the mapper's registers,
        the joypad shift registers and strobe, and the cycle and frame
        counters. Not held: the frame callback, the save folder, the joypads'
        buttons (the Controller objects), CLOCK_SPEED and the run state.
        Begins with b"QSNP", a little-endian uint16 format version (2), the
        model and region bytes and a 64-bit identity of the cartridge. Compact:
        memory holding the cartridge's own ROM pages or zeros is named rather
        than stored and the picture is packed, so its length varies (a few
        KiB to some tens). Safe while running: taken between two steps; from
        the frame callback, it resumes that very step."""
    def restore(self, data: bytes | bytearray | memoryview) -> None:
        """Put back a `snapshot` of this cartridge, from this console or another.

        Running on from it gives byte for byte the pictures, sound and memory
        of the run it was taken from (with the same inputs). Safe while
        running, and from the frame callback. Raises ValueError naming what is
        wrong (too short or long, not a snapshot, another format version,
        another cartridge, a field or block out of range) and then changes
        nothing; TypeError for data that is not bytes-like. Takes the compact
        snapshots (version 2) and the full ones earlier quarnels took
        (version 1)."""
    def reset(self) -> None:
        """Press the console's reset button.

        Touches exactly: the APU as a $4015 write of 0 does (every channel
        disabled, length counters and the DMC's remaining bytes zeroed, cell
        $4015 = 0); PPUCTRL and PPUMASK (cells $2000 and $2001 = 0, and the
        nametable bits of the PPU's t as a $2000 write of 0); the CPU's I flag
        (set); then the CPU reset sequence: the cycle counter, the PPU's dot
        counter and the APU's cycle and sample counters to 0, PC from the reset
        vector, with the five reset lines printed (unless quiet). Everything else stays: RAM,
        cartridge and battery RAM, the mapper's registers and banks, PPU
        memory, OAM, the picture, the frame count, SP and the other registers.
        Safe while running (between two steps); the run goes on at its clock."""

    def __repr__(self) -> str:
        """<quarnel.NES MMC3 (mapper 4), frame 120, running>"""
    def __enter__(self) -> NES:
        """The console itself."""
    def __exit__(self, *exc_info: object) -> bool:
        """Leaving a with-block stops a running console (as stop(), battery
        file included); a console driven by runFrame is left as it is."""
    def __deepcopy__(self, memo: dict[int, object]) -> NES:
        """A stopped console with the same cartridge, machine state, clock, save
        folders and built-in joypad buttons; without the frame callback or the
        joypads attached with setController. pickle makes the same copy (in
        the save folder the cartridge gets where it is unpickled)."""
    def __getstate__(self) -> tuple[int, bytes, bytes, bytes, int]:
        """(format version, cartridge image, its name, snapshot, clock speed)."""
    def __setstate__(self, state: tuple[int, bytes, bytes, bytes, int]) -> None:
        """The console that __getstate__ described; ValueError for anything else."""

class Controller:
    """A joypad: eight buttons A, B, Select, Start, Up, Down, Left, Right."""

    def __init__(self) -> None:
        """A joypad with every button released."""
    def updateInputs(self, states: Sequence[_State] | numpy.typing.NDArray[numpy.generic]) -> None:
        """Set the eight buttons from the first eight items of a sequence (list,
        tuple or NumPy array), in the order A, B, Select, Start, Up, Down, Left,
        Right: True, 1, 1.0 press; False, 0, None release. All eight change at
        once or none do: fewer than eight items raise ValueError, an item that
        is not a bool or number raises TypeError."""

_Rom = _Path | bytes | bytearray | memoryview
_Observation = Literal["rgb", "index", "grayscale", "ram"]
_StepResult = tuple[numpy.typing.NDArray[numpy.generic], numpy.typing.NDArray[numpy.float64],
                    numpy.typing.NDArray[numpy.bool_], numpy.typing.NDArray[numpy.bool_],
                    dict[str, numpy.typing.NDArray[numpy.generic]]]

class VectorNES:
    """Many consoles stepped together by a pool of native threads, for
    reinforcement learning: the interpreter lock is let go for the whole
    step, and the observations, rewards, episode ends, RAM and sound are made
    natively into arrays made once. Each console is quiet (no prints, no
    files: battery RAM starts empty and is never written; no save folder, no
    run thread) and gives exactly what a single NES gives with the same
    buttons held.

    The arrays a step returns are read-only views of the batch's own
    memory: the next step or reset writes over them, so copy what must be
    kept longer. Closing the batch (close(), a with-block, or dropping it)
    stops its threads after the step under way."""

    def __init__(self, roms: _Rom | Sequence[_Rom], n: int | None = None, *, threads: int | None = None,
                 frameskip: int = 1, observation: _Observation = "rgb", size: tuple[int, int] | None = None,
                 max_pool: bool = False, stack: int = 1, ram: bool = False, audio: bool = False,
                 accuracy: _Accuracy = "standard", region: _Region | None = None, ram_seed: int = 0,
                 variables: dict[str, dict[str, object]] | None = None, reward: dict[str, object] | None = None,
                 done: dict[str, object] | None = None, max_steps: int | None = None,
                 auto_reset: bool = True) -> None:
        """`n` consoles of the cartridge `roms` (a path, or an iNES image's
        bytes), or one console per item of a list of them (n, if given, must
        equal its length). `threads` (default: the cores this process may
        use, at most n) step them. Each step runs `frameskip` frames with the
        buttons held.

        observation: "rgb" (n, 240, 256, 3), "index" (n, 240, 256: each
        pixel's palette index 0-63), "grayscale" (n, 240, 256, 1: ITU-R 601
        luma, rounded) or "ram" (n, 2048: the work RAM). size=(height,
        width) area-averages rgb or grayscale pictures (each output pixel the
        mean of the part of the picture it covers, in whole numbers, rounded
        half up: the bytes quarnel_gym's NESEnv makes). max_pool: the
        per-channel max of each step's last two pictures (frameskip >= 2).
        stack=k keeps the last k observations, newest last: shape
        (n, k, ...); a new episode fills all k with its first.

        ram=True adds info["ram"] (n, 2048) after every step; audio=True adds
        info["audio"] (n, capacity) int16 samples at 44100 Hz and
        info["audio_count"] (n,), how many of each row the step made.

        Episodes, worked out natively from memory after every step, in the
        shapes of stable-retro's data and scenario files: variables maps
        names to {"address": 0-0xFFFF, "type": "|u1" | "<u2" | ">u2" | "|i1"
        | ">d4" ...} (order |, < or >; u unsigned, i signed, d binary-coded
        decimal; 1-4 bytes); reward={"variables": {name: {"reward":
        weight}}} sums weight x the variable's change over the step;
        done={"variables": {name: {"op": "equal" | "not-equal" | "less-than"
        | "greater-than" | "less-or-equal" | "greater-or-equal" | "zero" |
        "nonzero" | "negative" | "positive", "reference": value}},
        "condition": "any" | "all"} ends an episode (terminated);
        max_steps cuts one short (truncated). With auto_reset, a console
        whose episode ended starts its next at its start state in the same
        step: info["final_obs"] holds the ended episode's last observation
        and info["_final_obs"] which consoles ended. The start state is the
        state at power-on unless set_start chose another. Each variable's
        value after the step is info[name] (n,).

        accuracy, region and ram_seed are as NES takes them. ValueError or
        TypeError names any argument that is wrong and its value; OSError
        names a ROM file that cannot be read."""
    def __len__(self) -> int:
        """The number of consoles."""
    @property
    def num_envs(self) -> int:
        """The number of consoles."""
    @property
    def threads(self) -> int:
        """The threads that step the consoles."""
    @property
    def frameskip(self) -> int:
        """Frames each step runs."""
    @property
    def variables(self) -> list[str]:
        """The names of the episode variables, in order."""
    @property
    def closed(self) -> bool:
        """close() was called."""
    @property
    def observation_shape(self) -> tuple[int, ...]:
        """One console's observation shape."""
    def step(self, actions: numpy.typing.ArrayLike) -> _StepResult:
        """Every console steps with its button byte held (bit 0 A, then B,
        Select, Start, Up, Down, Left, bit 7 Right): actions of shape (n,)
        for the first joypad or (n, 2) for both, integers 0-255. Returns
        (observations, rewards, terminated, truncated, info). ValueError or
        TypeError for actions of another shape or dtype, or out of range,
        and while a step_async is pending."""
    def step_async(self, actions: numpy.typing.ArrayLike) -> None:
        """Begins a step (as step) and returns at once; step_wait ends it."""
    def step_wait(self) -> _StepResult:
        """Waits for the step begun by step_async and returns what step
        returns; ValueError when none is pending."""
    def reset(self, index: int | None = None) -> tuple[numpy.typing.NDArray[numpy.generic],
                                                       dict[str, numpy.typing.NDArray[numpy.generic]]]:
        """Every console (or console `index`) back to its start state, a new
        episode begun; returns (observations, info)."""
    def ram(self) -> _Bytes:
        """A new (n, 2048) array of every console's work RAM now."""
    def snapshot(self, index: int) -> bytes:
        """Console `index`'s machine as NES.snapshot() makes it."""
    def restore(self, index: int, snapshot: bytes | bytearray | memoryview) -> None:
        """Console `index` put back to a snapshot of its cartridge and model
        (as NES.restore checks it), a new episode begun there. ValueError
        naming what is wrong (another cartridge, say) changes nothing."""
    def set_start(self, index: int, snapshot: bytes | bytearray | memoryview) -> None:
        """The state console `index`'s episodes start from from now on
        (checked as restore checks it); the episode under way goes on."""
    def close(self) -> None:
        """Stops the threads after the step under way (a pending step_async
        is let finish and dropped); every later step, reset, ram, snapshot,
        restore or set_start raises ValueError. Closing again does nothing."""
    def __enter__(self) -> VectorNES:
        """The batch itself; leaving the with-block closes it."""
    def __exit__(self, *exc_info: object) -> None:
        """Closes the batch."""
