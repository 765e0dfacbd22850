"""An NES console: load an iNES cartridge, step it, read picture, sound and memory."""
from typing import overload

import numpy
import numpy.typing

_Text = str | bytes | bytearray

class NES:
    """A console with its cartridge, CPU, picture unit (PPU) and audio unit (APU)."""

    @overload
    def __init__(self, rom_name: _Text, CLOCK_SPEED: int = 1789773) -> None:
        """A console with the iNES file at the path `rom_name`.

        `CLOCK_SPEED` is the CPU clock in Hz; 0 or less runs unlimited.
        Raises OSError (FileNotFoundError, ...) naming the path when the file
        cannot be read, and ValueError when it is not an iNES image."""
    @overload
    def __init__(self, CLOCK_SPEED: int = 1789773) -> None:
        """A console with the built-in blank cartridge (16 KiB of zeros)."""
    @overload
    def __init__(self, rom_file: object, CLOCK_SPEED: int = 1789773) -> None:
        """A console with the image that `rom_file.read()` returns; `rom_file`
        needs a `name` attribute as well (an open binary file does)."""
    def cpuMem(self) -> numpy.typing.NDArray[numpy.uint8]:
        """Writable view of the 64 KiB CPU memory image; writes bypass the bus."""
    def ppuMem(self) -> numpy.typing.NDArray[numpy.uint8]:
        """Writable view of the 16 KiB of PPU memory (patterns, nametables, palette)."""
    def OAM(self) -> numpy.typing.NDArray[numpy.uint8]:
        """Writable view of the 256 bytes of sprite memory (64 x Y, tile, attributes, X)."""
    def getImg(self) -> numpy.typing.NDArray[numpy.uint8]:
        """Writable view of the picture: shape (240, 256, 3), RGB, row-major."""
    def colorLookup(self) -> numpy.typing.NDArray[numpy.uint8]:
        """View of the module's 64-entry RGB palette table, shape (64, 3)."""
    def getAudio(self) -> bytes:
        """The latest completed block of 1024 signed 16-bit mono samples at
        44100 Hz (2048 bytes, little-endian) once, else empty bytes."""
    def setSaveDir(self, path: _Text, /) -> bool:
        """Make `path` the folder of save-state slots if it exists; False otherwise."""
    def getSaveDir(self) -> str:
        """The save folder, empty until one is set."""
    def frameCount(self) -> int:
        """Frames the PPU has completed."""
    def cycleCount(self) -> int:
        """CPU cycles since reset."""

class Controller:
    """A joypad: eight buttons, A, B, Select, Start, Up, Down, Left, Right."""

    def __init__(self) -> None:
        """A joypad with every button released."""
    def updateInputs(self, states: list[object], /) -> None:
        """Set the eight buttons from the first eight items (True, 1, 1.0 press;
        False, 0, None release). All eight change at once or none do."""
