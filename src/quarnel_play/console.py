"""Making a console quietly (kept here under the names the player has
always used; the code is quarnel_host's, shared with quarnel_gym)."""
from quarnel_host.console import open_console, stdout_silenced

__all__ = ["open_console", "stdout_silenced"]
