import os
import pathlib

import pytest

import quarnel

SHARED_ROMS = pathlib.Path(__file__).resolve().parents[2] / "shared" / "roms"


@pytest.fixture
def workdir(tmp_path, monkeypatch):
    """Run in an empty folder: the battery file "ram" and bare slot files land here."""
    monkeypatch.chdir(tmp_path)
    return tmp_path


@pytest.fixture
def make_nes(workdir):
    """Build a console from image bytes, through a file in the working folder."""
    def make(image: bytes, name: str = "game.nes", **kwargs) -> quarnel.NES:
        path = workdir / name
        path.write_bytes(image)
        return quarnel.NES(str(path), **kwargs)
    return make
