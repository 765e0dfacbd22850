"""Building a console: the three constructors, their messages and errors."""
import io
import os
import pathlib
import re
import subprocess
import sys
import warnings

import pytest

import _quarnel_testing as t
import quarnel
from nesbuild import cartridge_key, ines, program

# The registry as the messages list it.
LISTING = ", ".join(f"{n} {name}" for n, name in sorted(quarnel.MAPPERS.items()))

RESET_LOC = re.compile(r"reset loc: 0x[0-9a-f]+, memory loc: 0x[0-9a-f]+")


def lines(capfd):
    return capfd.readouterr().out.splitlines()


def test_blank_console_prints_its_lines_in_order(capfd):
    quarnel.NES()
    out = lines(capfd)
    assert out[:6] == ["No rom specified.", "No Battery", "iNES", "0", "rom created.", "CHR-RAM Copied."]
    assert out[6] == "Before: fffc"
    assert RESET_LOC.fullmatch(out[7])
    assert out[8:] == ["After: bffc", "00 00", "0000"]


def test_console_from_path_reports_save_folder_before_parse(make_nes, workdir, capfd):
    make_nes(program("JMP $8000", size=0x8000, chr=bytes(8192)))
    out = lines(capfd)
    assert out[:4] == [f"Save folder: {workdir}", "No Battery", "iNES", "1"]
    assert out[4] == "Before: fffc"
    assert out[6:] == ["After: fffc", "00 80", "8000"]


def test_console_from_file_object_reports_save_folder_before_parse(workdir, capfd):
    path = workdir / "game.nes"
    path.write_bytes(program("NOP", size=0x4000))
    with open(path, "rb") as f:
        quarnel.NES(f)
    out = lines(capfd)
    folder = workdir / "data" / "quarnel" / cartridge_key("game", path.read_bytes())
    assert out[:5] == [f"Save folder: {folder}", "No Battery", "iNES", "0", "CHR-RAM Copied."]
    assert out[-3:] == ["After: bffc", "00 80", "8000"]


def test_battery_and_unknown_mapper_lines(make_nes, workdir, capfd):
    with pytest.warns(RuntimeWarning, match="unsupported mapper 250"):
        make_nes(ines(bytes(16384), mapper=250, battery=True))
    out = lines(capfd)
    assert out[:8] == [f"Save folder: {workdir}", "Battery", "UNRECOGNIZED MAPPER!", "iNES", "0",
                       f"load RAM file: {workdir / 'ram'}", "RAM file exists: 0", "CHR-RAM Copied."]
    assert out[10:] == ["After: fffc", "00 00", "0000"]  # an unknown board gets no PRG


@pytest.mark.parametrize("clock, cpu_clock, apu_rate", [
    (1789773, 1789773, 894886),
    (0, 2147483647, 1073741823),
    (-5, 2147483647, 1073741823),
    (3, 3, 1),
    (1, 1, 1),  # half of 1 Hz rounds to 0; the sample clock needs at least 1
    (88200, 88200, 44100),
])
def test_clock_speed(clock, cpu_clock, apu_rate):
    nes = quarnel.NES(CLOCK_SPEED=clock)
    assert t.cpu(nes).clockSpeed == cpu_clock
    assert t.apu(nes).cyclesPerSecond == apu_rate
    assert t.apu(nes).sampleRate == 44100


def test_fresh_console_state():
    nes = quarnel.NES()
    cpu = t.cpu(nes)
    assert (nes.frameCount(), nes.cycleCount(), nes.getSaveDir()) == (0, 0, "")
    assert (cpu.SP, cpu.P, cpu.cycles) == (0xFF, 0x24, 0)
    assert t.controllers(nes) == [0, 0]
    ppu = t.ppu(nes)
    assert (ppu.scanline, ppu.cycle, ppu.totalCycles) == (0, 25, 0)
    assert ppu.mapperIsLinked


# --- Which constructor a call selects -------------------------------------

@pytest.fixture
def rom_path(workdir):
    path = workdir / "game.nes"
    path.write_bytes(program("NOP", size=0x4000))
    return path


class FileLike:
    def __init__(self, name, data):
        self.name, self._data = name, data

    def read(self):
        return self._data


def form_of(output: str) -> int:
    if "No rom specified." in output:
        return 2
    return 1 if "Save folder: " in output else 0


@pytest.mark.parametrize("make_args, form, clock", [
    (lambda p: ((), {}), 2, 1789773),
    (lambda p: ((5,), {}), 2, 5),
    (lambda p: ((), {"CLOCK_SPEED": 5}), 2, 5),
    (lambda p: ((True,), {}), 2, 1),
    (lambda p: ((False,), {}), 2, 2147483647),
    (lambda p: ((str(p),), {}), 1, 1789773),
    (lambda p: ((str(p).encode(),), {}), 1, 1789773),
    (lambda p: ((bytearray(str(p).encode()),), {}), 1, 1789773),
    (lambda p: ((str(p), 100), {}), 1, 100),
    (lambda p: ((), {"rom_name": str(p), "CLOCK_SPEED": 7}), 1, 7),
    (lambda p: ((FileLike("x.nes", p.read_bytes()),), {}), 3, 1789773),
    (lambda p: ((FileLike("x.nes", p.read_bytes()), 9), {}), 3, 9),
    (lambda p: ((), {"rom_file": FileLike("x.nes", p.read_bytes())}), 3, 1789773),
], ids=["none", "int", "clock-kw", "true", "false", "str", "bytes", "bytearray", "str-int", "rom_name-kw",
        "object", "object-int", "rom_file-kw"])
def test_constructor_choice(rom_path, capfd, make_args, form, clock):
    args, kwargs = make_args(rom_path)
    nes = quarnel.NES(*args, **kwargs)
    out = capfd.readouterr().out
    # Forms 1 and 3 both report the save folder; form 3 is told apart by its source.
    assert form_of(out) == (1 if form == 3 else form)
    assert t.cpu(nes).clockSpeed == clock


@pytest.mark.parametrize("args, kwargs, error, text", [
    ((None,), {}, AttributeError, "'NoneType' object has no attribute 'read'"),
    ((1.5,), {}, AttributeError, "'float' object has no attribute 'read'"),
    ((2**31,), {}, AttributeError, "'int' object has no attribute 'read'"),  # too big for an int: a file object
    ((), {"CLOCK_SPEED": 2**31}, TypeError, "CLOCK_SPEED"),
    ((), {"rom_name": None}, TypeError, "path"),
    ((), {"CLOCK_SPEED": 1.0}, TypeError, "CLOCK_SPEED"),
])
def test_constructor_choice_errors(args, kwargs, error, text):
    with pytest.raises(error, match=text):
        quarnel.NES(*args, **kwargs)


@pytest.mark.parametrize("as_path", [pathlib.Path, pathlib.PurePosixPath])
def test_pathlib_path_is_a_rom_name(rom_path, capfd, as_path):
    nes = quarnel.NES(as_path(rom_path), 7)
    assert form_of(capfd.readouterr().out) == 1
    assert t.cpu(nes).clockSpeed == 7


def test_path_like_object_is_a_rom_name(rom_path):
    class Where:
        def __fspath__(self):
            return str(rom_path).encode()
    assert t.rom(quarnel.NES(Where())).isINES


def test_missing_pathlib_path_names_the_path(workdir):
    with pytest.raises(FileNotFoundError) as info:
        quarnel.NES(workdir / "gone.nes")
    assert info.value.filename == str(workdir / "gone.nes")


# --- The file-object rules ------------------------------------------------

def test_file_object_without_name_is_read():
    prg = bytearray(16384)
    prg[0x3FFC:0x3FFE] = b"\x56\x34"  # reset vector $3456

    class NoName:
        def read(self):
            return ines(bytes(prg))

    assert t.cpu(quarnel.NES(NoName())).PC == 0x3456
    assert t.cpu(quarnel.NES(io.BytesIO(ines(bytes(prg))))).PC == 0x3456


def test_file_object_name_must_be_text():
    with pytest.raises(RuntimeError, match="name"):
        quarnel.NES(FileLike(3, ines(bytes(16384))))


def test_file_object_read_result_must_be_text():
    with pytest.raises(RuntimeError, match="read"):
        quarnel.NES(FileLike("x", 12))


def test_file_object_read_str_is_utf8():
    prg = bytearray(16384)
    prg[0x3FFC:0x3FFE] = b"\x34\x12"  # reset vector $1234, all bytes below 0x80
    image = ines(bytes(prg))
    nes = quarnel.NES(FileLike("x", image.decode("latin-1")))
    assert t.cpu(nes).PC == 0x1234
    assert t.rom(nes).prgSize == 16384


def test_file_object_read_exception_passes_through():
    class Broken:
        name = "broken.nes"

        def read(self):
            raise ZeroDivisionError("disk on fire")

    with pytest.raises(ZeroDivisionError, match="disk on fire"):
        quarnel.NES(Broken())


# --- Refused paths and images ---------------------------------------------

def test_missing_rom_file_raises_file_not_found_naming_path(workdir):
    with pytest.raises(FileNotFoundError) as info:
        quarnel.NES(str(workdir / "nope.nes"))
    assert info.value.filename == str(workdir / "nope.nes")
    assert "nope.nes" in str(info.value)


def test_directory_as_rom_raises_os_error(workdir):
    with pytest.raises(IsADirectoryError):
        quarnel.NES(str(workdir))


def test_rom_name_with_nul_byte_is_refused(workdir):
    with pytest.raises(ValueError, match="null byte"):
        quarnel.NES("game\0.nes")


@pytest.mark.parametrize("image, text", [
    (b"", "only 0 bytes"),
    (b"NES\x1a\x01", "only 5 bytes"),
    (b"NES\x1b" + bytes(16400), "not 'NES'"),
    (b"\0" * 20000, "not 'NES'"),
])
def test_not_an_ines_image(make_nes, image, text):
    with pytest.raises(ValueError, match=f"not an iNES image.*{text}"):
        make_nes(image)


@pytest.mark.parametrize("byte4, byte5", [(0xFF, 0x00), (0x00, 0x7D), (0x7C, 0x00)])
def test_nes2_size_beyond_32_bits_is_refused(make_nes, byte4, byte5):
    # Exponent form: 2^(b >> 2) x (2 (b & 3) + 1) bytes; 2^31 and more is refused.
    image = b"NES\x1a" + bytes([byte4, byte5, 0, 0x08, 0, 0xFF, 0, 0, 0, 0, 0, 0]) + bytes(64)
    with pytest.raises(ValueError, match="size"):
        make_nes(image)


def _resident_kib():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * 4


# Resident size shows a leak only where freed memory is reused: a sanitizer
# keeps freed blocks in quarantine (and checks leaks itself).
resident_size_shows_leaks = pytest.mark.skipif(
    "ASAN_OPTIONS" in os.environ or "asan" in os.environ.get("LD_PRELOAD", ""),
    reason="under AddressSanitizer freed memory is quarantined; LeakSanitizer checks leaks")


def _growth_kib(rounds, action):
    """Resident growth over `rounds` calls of `action`, measured after as many
    rounds more, once the allocator holds what it keeps for reuse."""
    for _ in range(rounds):
        action()
    before = _resident_kib()
    for _ in range(rounds):
        action()
    return _resident_kib() - before


@resident_size_shows_leaks
def test_failed_constructions_leak_nothing(workdir):
    class Fails:
        name = "x.nes"

        def read(self):  # after the CPU (64 KiB) and PPU (250 KiB) exist
            raise KeyError("no")

    def attempt():
        with pytest.raises(KeyError):
            quarnel.NES(Fails())
        with pytest.raises(ValueError):
            quarnel.NES(FileLike("x", b"junk"))

    assert _growth_kib(300, attempt) < 20_000  # a leak would be about 190 MB


@resident_size_shows_leaks
def test_console_is_freed_when_dropped():
    def build_and_drop():
        nes = quarnel.NES()
        del nes

    assert _growth_kib(300, build_and_drop) < 20_000  # a leak would be about 90 MB


# --- Cartridges that construct but cannot play as meant -------------------------

@pytest.mark.parametrize("image, messages", [
    (ines(bytes(16384), mapper=250),
     [f"unsupported mapper 250 (supported: {LISTING})"]),
    (ines(bytes(16384), mapper=0xF0),
     ["unsupported mapper 240 "]),
    # 16 + 16384 + 8192 = 24592 announced, 10000 present.
    (ines(bytes(16384), chr=bytes(8192))[:10000],
     ["truncated iNES image: 10000 bytes present, 24592 announced by the header"]),
    # A trainer counts: 16 + 512 + 16384 = 16912 announced.
    (ines(bytes(16384), trainer=bytes(512))[:16911],
     ["truncated iNES image: 16911 bytes present, 16912 announced"]),
    (b"NES\x1a" + bytes(12),
     ["the iNES header announces no PRG ROM banks"]),
    (b"NES\x1a\x00\x00\xA0\xF0" + bytes(8),
     ["unsupported mapper 250 ", "no PRG ROM banks"]),
], ids=["mapper-250", "mapper-240", "truncated", "truncated-trainer", "no-prg", "mapper-and-no-prg"])
@pytest.mark.parametrize("source", ["path", "file"])
def test_cartridges_that_cannot_play_warn_and_still_run(workdir, capfd, image, messages, source):
    path = workdir / "odd.nes"
    path.write_bytes(image)
    with pytest.warns(RuntimeWarning) as caught:
        if source == "path":
            nes = quarnel.NES(str(path))
        else:
            with open(path, "rb") as f:
                nes = quarnel.NES(f)
    texts = [str(w.message) for w in caught]
    assert len(texts) == len(messages)
    for text, expected in zip(texts, messages):
        assert expected in text
    assert all(w.category is RuntimeWarning for w in caught)
    nes.runFrame()  # constructed and runnable all the same
    assert nes.frameCount() == 1
    if "mapper" in messages[0]:
        assert "UNRECOGNIZED MAPPER!" in capfd.readouterr().out  # the console's own line stays


@pytest.mark.parametrize("image", [ines(bytes(16384)), ines(bytes(32768), chr=bytes(8192), mapper=4),
                                   ines(bytes(16384), trainer=bytes(512), mapper=40)])
def test_sound_cartridges_do_not_warn(make_nes, image):
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        make_nes(image)
        quarnel.NES()


def test_warning_as_error_refuses_the_cartridge(make_nes):
    with warnings.catch_warnings():
        warnings.simplefilter("error", RuntimeWarning)
        with pytest.raises(RuntimeWarning, match="unsupported mapper 250"):
            make_nes(ines(bytes(16384), mapper=250))



def test_file_object_read_returning_none_is_a_type_error():
    with pytest.raises(TypeError, match="read.*None"):
        quarnel.NES(FileLike("x", None))


LARGEST_IMAGE = 16 + 512 + 0xFFF * 16384 + 0xFFF * 8192  # NES 2.0 with 12-bit counts and a trainer


# FIFOs and devices are POSIX files.
POSIX_FILES = pytest.mark.skipif(not hasattr(os, "mkfifo"), reason="no FIFOs or devices on this system")


def _fifo(folder):
    path = folder / "pipe.nes"
    os.mkfifo(path)
    return str(path)


def _oversized(folder):
    path = folder / "huge.nes"
    with open(path, "wb") as f:
        f.write(ines(bytes(16384))[:16])
        f.truncate(LARGEST_IMAGE + 1)  # sparse: no disk space used
    return str(path)


@pytest.mark.parametrize("make_path, text", [
    pytest.param(lambda folder: "/dev/zero", "not a regular file", marks=POSIX_FILES),
    pytest.param(_fifo, "not a regular file", marks=POSIX_FILES),
    (_oversized, f"is {LARGEST_IMAGE + 1} bytes"),
], ids=["device", "fifo", "oversized"])
def test_rom_path_that_is_no_image_file_is_refused_unread(workdir, make_path, text):
    path = make_path(workdir)
    # In a process of its own with a memory limit: reading such a path whole
    # would block (FIFO) or exhaust memory.
    # (AddressSanitizer reserves far more address space than that: no limit there.)
    limit = "asan" not in os.environ.get("LD_PRELOAD", "") and os.name == "posix"
    script = (
        "import quarnel\n"
        f"if {limit}:\n"
        "    import resource\n"
        "    resource.setrlimit(resource.RLIMIT_AS, (1 << 31, resource.RLIM_INFINITY))\n"
        "try:\n"
        f"    quarnel.NES({path!r})\n"
        "except ValueError as error:\n"
        "    print('ValueError', error)\n"
    )
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr[-2000:]
    last = done.stdout.splitlines()[-1]
    assert last.startswith("ValueError") and path in last and text in last


# --- Quiet consoles ---------------------------------------------------------------

@pytest.mark.parametrize("make", [
    lambda p: quarnel.NES(str(p), quiet=True),
    lambda p: quarnel.NES(p.read_bytes(), quiet=True),
    lambda p: quarnel.NES(io.BytesIO(p.read_bytes()), quiet=True),
    lambda p: quarnel.NES(quiet=True),
], ids=["path", "bytes", "file", "blank"])
def test_a_quiet_console_prints_nothing_then_or_later(workdir, capfd, make):
    path = workdir / "game.nes"
    path.write_bytes(ines(bytes(16384), battery=True))  # battery and CHR-RAM lines too, when not quiet
    nes = make(path)
    nes.runFrame()
    nes.reset()
    nes.saveState(1)
    nes.loadState(1)
    assert capfd.readouterr().out == ""


def test_quiet_leaves_warnings_as_warnings(workdir, capfd):
    with pytest.warns(RuntimeWarning, match="unsupported mapper 250"):
        quarnel.NES(ines(bytes(16384), mapper=250), quiet=True)
    assert capfd.readouterr().out == ""


def test_a_loud_console_beside_quiet_ones_still_prints(workdir, capfd):
    quarnel.NES(quiet=True)
    loud = quarnel.NES()
    quarnel.NES(quiet=True).reset()
    loud.reset()
    out = lines(capfd)
    assert out.count("No rom specified.") == 1 and out.count("Before: fffc") == 2


def test_consoles_made_quietly_on_many_threads_leave_standard_output_alone(workdir, capfd):
    import threading

    from quarnel_host import open_console
    image = program("loop: JMP loop")
    before = os.fstat(1)
    for _ in range(5):
        barrier = threading.Barrier(8)

        def build(barrier=barrier):
            barrier.wait()
            open_console(image)

        threads = [threading.Thread(target=build) for _ in range(8)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        after = os.fstat(1)
        assert (after.st_dev, after.st_ino) == (before.st_dev, before.st_ino)
    os.write(1, b"still here\n")
    assert capfd.readouterr().out == "still here\n"
