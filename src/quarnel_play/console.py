"""Making a console quietly: the emulator prints its start-up lines on
standard output, which a player does not want in the terminal."""
from __future__ import annotations

import contextlib
import os
import sys

import quarnel


@contextlib.contextmanager
def stdout_silenced(enabled: bool = True, descriptor: int = 1):
    """Sends what C code prints on a file descriptor (standard output by
    default) to /dev/null."""
    if not enabled:
        yield
        return
    (sys.stdout if descriptor == 1 else sys.stderr).flush()
    saved = os.dup(descriptor)
    devnull = os.open(os.devnull, os.O_WRONLY)
    os.dup2(devnull, descriptor)
    try:
        yield
    finally:
        os.dup2(saved, descriptor)
        os.close(saved)
        os.close(devnull)


def open_console(rom, quiet: bool = True, **kwargs) -> quarnel.NES:
    with stdout_silenced(quiet):
        return quarnel.NES(str(rom), **kwargs)
