"""What every program that hosts a quarnel console needs, below the front
ends (quarnel_play, quarnel_gym): making a console quietly from a path or
from an image's bytes, the demo cartridge, and the joypad's button names.

Uses only quarnel's public API and the standard library."""
from quarnel_host.buttons import BUTTONS
from quarnel_host.console import DEMO_ROM, open_console, stdout_silenced

__all__ = ["BUTTONS", "DEMO_ROM", "open_console", "stdout_silenced"]
