"""Keyboard and gamepad mappings onto the joypad buttons, the keys the player
keeps for itself, and the small config file that can hold both maps."""
from __future__ import annotations

import configparser
import os
from pathlib import Path

from quarnel_play.inputs import BUTTONS

DEFAULT_KEYS = {"a": "x", "b": "z", "select": "right shift", "start": "return",
                "up": "up", "down": "down", "left": "left", "right": "right"}

# SDL's common layout: 0 A (bottom), 1 B (right), 6 Back, 7 Start.
DEFAULT_PAD_BUTTONS = {0: "a", 1: "b", 2: "b", 3: "a", 6: "select", 7: "start", 8: "select", 9: "start"}

# Keys the player itself answers to (pygame's names): no button may take them.
PLAYER_KEYS = {"p": "pause", "tab": "fast/normal speed", "escape": "quit", "f2": "reset", "f5": "save",
               "f9": "load", "f11": "fullscreen", "f12": "screenshot",
               **{str(digit): "choose a save slot" for digit in range(1, 10)}}


class KeyMapError(ValueError):
    pass


def parse_keys(text: str | None, base: dict[str, str] | None = None, source: str = "--keys") -> dict[str, str]:
    """`a=k,b=j,start=space` over `base` (the defaults); key names as pygame spells them."""
    keys = dict(DEFAULT_KEYS if base is None else base)
    if not text:
        return keys
    for item in text.split(","):
        button, sep, key = item.partition("=")
        set_key(keys, button, key if sep else "", source, item)
    return keys


def set_key(keys: dict[str, str], button: str, key: str, source: str, item: str) -> None:
    button, key = button.strip().lower(), key.strip().lower()
    if not key:
        raise KeyMapError(f"{source}: expected BUTTON=KEY, got {item.strip()!r}")
    if button not in BUTTONS:
        raise KeyMapError(f"{source}: unknown button {button!r} (buttons: {', '.join(BUTTONS)})")
    if key in PLAYER_KEYS:
        raise KeyMapError(f"{source}: {key!r} is the player's {PLAYER_KEYS[key]} key; choose another key "
                          f"for {button}")
    keys[button] = key


def key_codes(keys: dict[str, str], key_code) -> dict[int, str]:
    """Key code -> button, with `key_code` turning a name into a code (pygame.key.key_code)."""
    codes = {}
    for button, name in keys.items():
        try:
            codes[key_code(name)] = button
        except ValueError:
            raise KeyMapError(f"unknown key {name!r} for {button} (keys as pygame names them: "
                              f"'k', 'space', 'left shift', 'f1', ...)") from None
    return codes


def help_line(keys: dict[str, str]) -> str:
    """The window's keys as they are mapped now."""
    def shown(name: str) -> str:
        return name.title() if len(name) > 1 else name.upper()
    pad = ", ".join(f"{shown(keys[button])} = {button.title() if len(button) > 1 else button.upper()}"
                    for button in BUTTONS)
    return (f"keys: {pad}; P pause, 1-9 choose slot, F5 save, F9 load, F2 reset, F12 screenshot, "
            f"F11 fullscreen, Tab speed, Esc quit")


def config_path() -> Path:
    base = os.environ.get("XDG_CONFIG_HOME") or Path.home() / ".config"
    return Path(base) / "quarnel" / "quarnel.ini"


def read_config(path) -> tuple[dict[str, str], dict[int, str]]:
    """The key map and the gamepad map of a config file such as

        [keys]
        a = k
        start = space
        [gamepad]
        a = 0          # gamepad button numbers, as SDL counts them
        start = 9

    Missing sections or entries keep the defaults; a missing file is no error."""
    keys, pad = dict(DEFAULT_KEYS), dict(DEFAULT_PAD_BUTTONS)
    parser = configparser.ConfigParser(inline_comment_prefixes=("#", ";"))
    try:
        with open(path, encoding="utf-8") as f:
            parser.read_file(f)
    except FileNotFoundError:
        return keys, pad
    except (OSError, UnicodeDecodeError, configparser.Error) as error:
        raise KeyMapError(f"config file {path}: {str(error).splitlines()[0]}") from None
    unknown = sorted(set(parser.sections()) - {"keys", "gamepad"})
    if unknown:
        raise KeyMapError(f"config file {path}: unknown section [{unknown[0]}] (sections: [keys], [gamepad])")
    if parser.has_section("keys"):
        for button, key in parser.items("keys"):
            set_key(keys, button, key, f"config file {path}, [keys]", f"{button} = {key}")
    if parser.has_section("gamepad"):
        numbers = {}
        for button, number in parser.items("gamepad"):
            if button not in BUTTONS:
                raise KeyMapError(f"config file {path}, [gamepad]: unknown button {button!r} "
                                  f"(buttons: {', '.join(BUTTONS)})")
            if not number.strip().isdigit():
                raise KeyMapError(f"config file {path}, [gamepad]: {button} needs a gamepad button number, "
                                  f"got {number!r}")
            numbers[int(number)] = button
        # A button given in the file replaces all its default gamepad buttons.
        pad = {index: name for index, name in pad.items() if name not in set(numbers.values())}
        pad.update(numbers)
    return keys, pad
