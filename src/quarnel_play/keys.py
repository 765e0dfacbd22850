"""Keyboard and gamepad mappings onto the joypad buttons."""
from __future__ import annotations

from quarnel_play.inputs import BUTTONS

DEFAULT_KEYS = {"a": "x", "b": "z", "select": "right shift", "start": "return",
                "up": "up", "down": "down", "left": "left", "right": "right"}

# SDL's common layout: 0 A (bottom), 1 B (right), 6 Back, 7 Start.
DEFAULT_PAD_BUTTONS = {0: "a", 1: "b", 2: "b", 3: "a", 6: "select", 7: "start", 8: "select", 9: "start"}


class KeyMapError(ValueError):
    pass


def parse_keys(text: str | None) -> dict[str, str]:
    """`a=k,b=j,start=space` over the defaults; key names as pygame spells them."""
    keys = dict(DEFAULT_KEYS)
    if not text:
        return keys
    for item in text.split(","):
        button, sep, key = item.partition("=")
        button, key = button.strip().lower(), key.strip().lower()
        if not sep or not key:
            raise KeyMapError(f"--keys: expected BUTTON=KEY, got {item.strip()!r}")
        if button not in BUTTONS:
            raise KeyMapError(f"--keys: unknown button {button!r} (buttons: {', '.join(BUTTONS)})")
        keys[button] = key
    return keys


def key_codes(keys: dict[str, str], key_code) -> dict[int, str]:
    """Key code -> button, with `key_code` turning a name into a code (pygame.key.key_code)."""
    codes = {}
    for button, name in keys.items():
        try:
            codes[key_code(name)] = button
        except ValueError:
            raise KeyMapError(f"--keys: unknown key {name!r} for {button}") from None
    return codes
