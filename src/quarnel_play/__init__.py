"""Play NES cartridges with quarnel: a window with sound and joypads, and a
headless mode that writes pictures and sound for scripts.

`import quarnel` is the emulator itself; this package only uses its public
API, and quarnel_host for what it shares with the other front ends."""
from quarnel_host import DEMO_ROM

__all__ = ["DEMO_ROM"]
