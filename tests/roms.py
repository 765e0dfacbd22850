"""The shared test ROMs: where they live and how their manifest describes them."""
import json
import pathlib

import pytest

ROMS = pathlib.Path(__file__).resolve().parents[2] / "shared" / "roms"


def rom_path(relative: str) -> pathlib.Path:
    """Path of a shared ROM; skips the test when the collection is not here."""
    path = ROMS / relative
    if not path.exists():
        pytest.skip(f"shared test ROM {relative} is not available ({ROMS} not found)")
    return path


def manifest() -> list:
    try:
        return json.loads((ROMS / "manifest.json").read_text())
    except FileNotFoundError:
        return []
