"""The shared test ROMs, written elsewhere and never committed here."""
import os
import pathlib

import pytest

# The collection sits beside the project (../shared/roms); QUARNEL_TEST_ROMS
# points elsewhere.
ROMS = pathlib.Path(os.environ.get("QUARNEL_TEST_ROMS")
                    or pathlib.Path(__file__).resolve().parents[2] / "shared" / "roms")


def rom_path(relative: str) -> pathlib.Path:
    """Path of a shared ROM; skips the test when the collection is not here."""
    if not ROMS.is_dir():
        # One reason for all of them, so the summary folds them into one line.
        pytest.skip(f"the shared test ROMs are not here ({ROMS} not found; set QUARNEL_TEST_ROMS)")
    path = ROMS / relative
    if not path.exists():
        pytest.skip(f"shared test ROM {relative} is not in {ROMS}")
    return path
