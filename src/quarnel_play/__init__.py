"""Play NES cartridges with quarnel: a window with sound and joypads, and a
headless mode that writes pictures and sound for scripts.

`import quarnel` is the emulator itself; this package only uses its public API."""
from pathlib import Path

DEMO_ROM = Path(__file__).resolve().parent / "demo" / "demo.nes"

__all__ = ["DEMO_ROM"]
