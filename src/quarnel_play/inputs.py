"""Joypad states: button names, and scripts that press buttons on given frames.

A script has one entry per line, `#` starting a comment:

    60 start                # frame 60: Start on port 0
    120-180 right           # frames 120 to 180 inclusive
    150-152 a+right port 1  # several buttons, on port 1
"""
from __future__ import annotations

import re

from quarnel_host.buttons import BUTTONS  # the order the console reads them


class ScriptError(ValueError):
    pass


def states(pressed) -> list[bool]:
    """The eight-item list updateInputs takes, from a set of button names."""
    return [name in pressed for name in BUTTONS]


def parse_script(text: str, source: str = "input script") -> list[tuple[int, int, int, frozenset]]:
    """(first frame, last frame, port, buttons) for each entry."""
    entries = []
    for number, raw in enumerate(text.splitlines(), start=1):
        line = raw.split("#", 1)[0].strip()
        if not line:
            continue
        match = re.fullmatch(r"(\d+)(?:\s*-\s*(\d+))?\s+([a-zA-Z+]+)(?:\s+port\s+([01]))?", line)
        if not match:
            raise ScriptError(f"{source}, line {number}: expected 'FRAME[-LAST] BUTTON[+BUTTON...] [port 0|1]', "
                              f"got {raw.strip()!r}")
        first = int(match.group(1))
        last = int(match.group(2)) if match.group(2) else first
        if last < first:
            raise ScriptError(f"{source}, line {number}: frame range {first}-{last} runs backwards")
        buttons = frozenset(name.lower() for name in match.group(3).split("+") if name)
        unknown = sorted(buttons - set(BUTTONS))
        if unknown:
            raise ScriptError(f"{source}, line {number}: unknown button {unknown[0]!r} "
                              f"(buttons: {', '.join(BUTTONS)})")
        entries.append((first, last, int(match.group(4) or 0), buttons))
    return entries


def pressed_on(entries, frame: int, port: int) -> set:
    """The buttons held on `port` during `frame`."""
    held = set()
    for first, last, entry_port, buttons in entries:
        if entry_port == port and first <= frame <= last:
            held |= buttons
    return held
