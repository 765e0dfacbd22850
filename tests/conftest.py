import contextlib
import os
import signal

try:
    import resource  # file size limits: POSIX only
except ImportError:
    resource = None

import pytest

import quarnel

try:
    import _quarnel_testing as t
except ImportError:  # a plain install leaves the white-box module out
    pytest.exit("the tests need the white-box module _quarnel_testing; install with: "
                "pip install --config-settings=cmake.define.QUARNEL_TESTING=ON \".[test]\"", returncode=4)
from nesbuild import assemble, program


@pytest.fixture(scope="session", autouse=True)
def session_scratch_folder(tmp_path_factory):
    """Fixtures a module or the whole session shares are made before any
    test's own folder exists: they run in a folder of the session's, so that
    a console they build writes nothing into the project either."""
    started_in, data_home = os.getcwd(), os.environ.get("XDG_DATA_HOME")
    os.chdir(tmp_path_factory.mktemp("session"))
    os.environ["XDG_DATA_HOME"] = str(tmp_path_factory.mktemp("data"))
    yield
    os.chdir(started_in)
    if data_home is None:
        os.environ.pop("XDG_DATA_HOME")
    else:
        os.environ["XDG_DATA_HOME"] = data_home


@pytest.fixture(autouse=True)
def scratch_folder(tmp_path, monkeypatch):
    """Every test runs in a folder of its own, so nothing a test writes by a
    relative name (a picture, a slot file) lands in the project, and has a
    data folder of its own, where the cartridges' save folders go."""
    monkeypatch.chdir(tmp_path)
    monkeypatch.setenv("XDG_DATA_HOME", str(tmp_path / "data"))


@pytest.fixture
def workdir(tmp_path, monkeypatch):
    """Run in an empty folder: bare slot files land here, and the battery
    file "ram" and the slots of consoles made with make_nes."""
    monkeypatch.chdir(tmp_path)
    return tmp_path


@pytest.fixture
def make_nes(workdir):
    """Build a console from image bytes, through a file in the working folder,
    which is also its save folder unless `save_dir` says otherwise."""
    def make(image: bytes, name: str = "game.nes", **kwargs) -> quarnel.NES:
        path = workdir / name
        path.write_bytes(image)
        kwargs.setdefault("save_dir", str(workdir))
        return quarnel.NES(str(path), **kwargs)
    return make


class Machine:
    """A console built from a program, with its CPU record and memory view."""

    def __init__(self, nes, labels=None):
        self.nes = nes
        self.labels = labels or {}
        self.cpu = t.cpu(nes)
        self.ppu = t.ppu(nes)
        self.apu = t.apu(nes)
        self.mem = nes.cpuMem()

    def step(self, count=1):
        for _ in range(count):
            self.cpu.step()

    def cost(self):
        """Cycles of one CPU step."""
        before = self.cpu.cycles
        self.cpu.step()
        return self.cpu.cycles - before

    def run_until(self, address, limit=100_000):
        for _ in range(limit):
            if self.cpu.PC == address:
                return
            self.cpu.step()
        raise AssertionError(f"PC never reached ${address:04X}")


@pytest.fixture
def machine(make_nes):
    """machine(source, **cartridge) assembles `source` at $8000 into a 32 KiB
    NROM cartridge (see nesbuild.program) and returns a Machine."""
    def make(source="", **kwargs):
        labels = assemble(source, kwargs.get("origin", 0x8000))[1]
        return Machine(make_nes(program(source, **kwargs)), labels)
    return make


@pytest.fixture
def file_size_limit():
    """file_size_limit(n): a context in which this process can write no file
    beyond n bytes; a longer write fails with EFBIG, as on a full disk."""
    if resource is None:
        pytest.skip("this system has no file size limit to set (no resource module)")

    @contextlib.contextmanager
    def limit(size):
        soft, hard = resource.getrlimit(resource.RLIMIT_FSIZE)
        handler = signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (size, hard))
        try:
            yield
        finally:
            resource.setrlimit(resource.RLIMIT_FSIZE, (soft, hard))
            signal.signal(signal.SIGXFSZ, handler)
    return limit
