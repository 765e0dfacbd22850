"""The unit's save folder: set only to an existing path, stored as given."""
import os

import pytest

import quarnel


@pytest.fixture
def nes(workdir):
    return quarnel.NES()


def test_starts_empty(nes):
    assert nes.getSaveDir() == ""


@pytest.mark.parametrize("make_path, accepted", [
    (lambda d: str(d / "missing"), False),
    (lambda d: "", False),
    (lambda d: ".", True),
    (lambda d: str(d / "folder"), True),
    (lambda d: str(d / "folder") + os.sep, True),  # kept with its separator
    (lambda d: str(d / "file.txt"), True),  # existence is all that is tested
    (lambda d: "folder", True),  # relative to the working folder
])
def test_set_save_dir(nes, workdir, make_path, accepted):
    (workdir / "folder").mkdir()
    (workdir / "file.txt").write_text("x")
    assert nes.setSaveDir("folder")
    path = make_path(workdir)
    assert nes.setSaveDir(path) is accepted
    assert nes.getSaveDir() == (path if accepted else "folder")


def test_bytes_path_reads_back_as_str(nes, workdir):
    assert nes.setSaveDir(str(workdir).encode())
    assert nes.getSaveDir() == str(workdir)


def test_non_ascii_folder(nes, workdir):
    folder = workdir / "sauvegardés"
    folder.mkdir()
    assert nes.setSaveDir(str(folder))
    assert nes.getSaveDir() == str(folder)


@pytest.mark.parametrize("bad, error", [("a\0b", ValueError), (None, TypeError), (3, TypeError)])
def test_bad_save_dir_argument(nes, bad, error):
    with pytest.raises(error):
        nes.setSaveDir(bad)
    assert nes.getSaveDir() == ""


def test_units_keep_their_own_folder(workdir):
    (workdir / "a").mkdir()
    first, second = quarnel.NES(), quarnel.NES()
    assert first.setSaveDir("a")
    assert (first.getSaveDir(), second.getSaveDir()) == ("a", "")


@pytest.mark.parametrize("name", [b"caf\xe9", b"\xff\xfe-slots"], ids=["latin-1", "invalid"])
def test_non_utf8_folder_comes_back_usable(nes, workdir, name):
    folder = os.path.join(os.fsencode(str(workdir)), name)
    os.mkdir(folder)
    assert nes.setSaveDir(folder)
    got = nes.getSaveDir()
    assert isinstance(got, str)
    assert os.fsencode(got) == folder                # the bytes survive, as os.fsdecode keeps them
    assert nes.setSaveDir(got)                       # and the str is taken back as the same folder
    nes.saveState(4)
    assert os.path.getsize(os.path.join(folder, b"4")) == 82189


def test_pathlib_folder(nes, workdir):
    (workdir / "slots").mkdir()
    assert nes.setSaveDir(workdir / "slots")
    assert nes.getSaveDir() == str(workdir / "slots")
    assert not nes.setSaveDir(workdir / "absent")
