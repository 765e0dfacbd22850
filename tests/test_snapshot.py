"""In-memory snapshots: exact resumption on every mapper, from between frames,
from the frame callback and from the middle of a frame, into the same console
or another one; the refused cases change nothing."""
import io
import threading
import time

import numpy as np
import pytest

import _quarnel_testing as t
import quarnel
from busy_cartridge import BOARDS, cartridge, labels
from roms import rom_path

MAPPERS = sorted(BOARDS)


class Image(io.BytesIO):
    name = "busy.nes"


def console(image):
    return quarnel.NES(Image(image))


def buttons(frame):
    """A joypad pattern that changes every frame, so the program's scroll
    follows it and a lost joypad bit shows in the picture."""
    return [(frame * 7 >> i) & 1 for i in range(8)]


def record(nes, pad, first, frames):
    """Everything a program can observe, frame by frame: picture, sound
    blocks, the three memories and the counters."""
    trace = []
    for frame in range(first, first + frames):
        pad.updateInputs(buttons(frame))
        nes.runFrame()
        trace.append((bytes(nes.getImg()), nes.getAudio(), bytes(nes.cpuMem()), bytes(nes.ppuMem()),
                      bytes(nes.OAM()), nes.cycleCount(), nes.frameCount()))
    return trace


def attached(nes):
    pad = quarnel.Controller()
    nes.setController(pad, 0)
    return pad


def first_difference(a, b):
    names = ("picture", "sound", "cpuMem", "ppuMem", "OAM", "cycleCount", "frameCount")
    for frame, (x, y) in enumerate(zip(a, b)):
        for name, p, q in zip(names, x, y):
            if p != q:
                return f"frame {frame}: {name} differs"
    return None


@pytest.fixture(params=MAPPERS, ids=[f"mapper{m}" for m in MAPPERS])
def image(request, workdir):
    return cartridge(request.param)


def test_the_cartridge_exercises_what_the_snapshot_must_hold(image):
    """The program the exactness tests rely on draws changing pictures, makes
    sound and reaches its NMI handler every frame (else they would prove little)."""
    nes = console(image)
    trace = record(nes, attached(nes), 0, 40)
    assert len({frame[0] for frame in trace}) >= 30
    sound = b"".join(frame[1] for frame in trace)
    assert len(sound) >= 2048 * 20 and np.abs(np.frombuffer(sound, "<i2")).max() > 1000
    assert nes.cpuMem()[0x20] >= 35  # NMIs taken


def test_restore_into_another_console_resumes_exactly(image):
    a = console(image)
    pad_a = attached(a)
    record(a, pad_a, 0, 25)
    snap = a.snapshot()
    expected = record(a, pad_a, 25, 30)

    # Another console of the same cartridge, which has run on its own with
    # other inputs, so none of its state matches by chance.
    b = console(image)
    pad_b = attached(b)
    for _ in range(9):
        pad_b.updateInputs([1, 0, 1, 0, 1, 0, 1, 0])
        b.runFrame()
    b.getAudio()
    b.restore(snap)
    assert b.snapshot() == snap
    got = record(b, pad_b, 25, 30)
    assert first_difference(expected, got) is None


def test_restore_into_the_same_console_replays_the_run(image):
    nes = console(image)
    pad = attached(nes)
    record(nes, pad, 0, 12)
    snap = nes.snapshot()
    first = record(nes, pad, 12, 20)
    nes.restore(snap)
    again = record(nes, pad, 12, 20)
    assert first_difference(first, again) is None


def test_restore_shows_the_snapshot_picture_and_pending_sound_at_once(image):
    a = console(image)
    pad = attached(a)
    record(a, pad, 0, 16)
    a.runFrame()  # leaves a completed sound block untaken
    snap = a.snapshot()
    picture, block = bytes(a.getImg()), a.getAudio()
    assert block

    b = console(image)
    record(b, attached(b), 100, 5)
    b.restore(snap)
    assert bytes(b.getImg()) == picture
    assert b.getAudio() == block
    assert b.getAudio() == b""


def test_snapshot_in_the_frame_callback_resumes_exactly(image):
    """The frame callback runs inside a step whose PPU dots are not all run:
    a snapshot taken there resumes exactly."""
    a = console(image)
    pad_a = attached(a)
    taken = []
    a.perFrame(lambda: taken.append(a.snapshot()) if a.frameCount() == 20 else None)
    record(a, pad_a, 0, 20)
    a.perFrame(None)
    assert len(taken) == 1
    expected = record(a, pad_a, 20, 20)

    b = console(image)
    pad_b = attached(b)
    record(b, pad_b, 50, 3)
    b.restore(taken[0])
    got = record(b, pad_b, 20, 20)
    assert first_difference(expected, got) is None


@pytest.mark.parametrize("steps", [1, 700, 4321, 9000])
def test_snapshot_in_the_middle_of_a_frame_resumes_exactly(image, steps):
    """Between any two instructions: mid-line, mid-sprite evaluation, inside
    an NMI or IRQ handler, between MMC1's serial writes."""
    a = console(image)
    pad_a = attached(a)
    record(a, pad_a, 0, 10)
    for _ in range(steps):
        t.step(a)
    snap = a.snapshot()
    expected = record(a, pad_a, 10, 12)

    b = console(image)
    b.restore(snap)
    got = record(b, attached(b), 10, 12)
    assert first_difference(expected, got) is None


@pytest.mark.parametrize("scanline, dot", [
    (241, 1),    # vertical blank just raised, the NMI not yet taken
    (12, 180),   # sprite evaluation with more than eight sprites on the line
    (20, 60),    # sprites being drawn
    (239, 300),  # the last drawn line's sprite fetches
    (261, 290),  # pre-render line, vertical scroll being copied
])
def test_snapshot_at_a_picture_position_resumes_exactly(image, scanline, dot):
    a = console(image)
    pad_a = attached(a)
    record(a, pad_a, 0, 5)
    t.runUntil(a, scanline, dot)
    snap = a.snapshot()
    expected = record(a, pad_a, 5, 8)

    b = console(image)
    pad_b = attached(b)
    record(b, pad_b, 70, 2)
    b.restore(snap)
    got = record(b, pad_b, 5, 8)
    assert first_difference(expected, got) is None


@pytest.mark.parametrize("mapper", MAPPERS, ids=[f"mapper{m}" for m in MAPPERS])
@pytest.mark.parametrize("label, extra", [
    ("nmi", 0),          # NMI just entered: the edge detector still sees it
    ("scroll2", 0),      # between the two $2005 writes: the write toggle is set
    ("strobe", 0),       # joypad strobe high
    ("pad", 9),          # halfway through shifting the buttons out
    ("mapper_nmi", 4),   # inside the mapper writes (MMC1: between serial bits)
    ("irq", 1),          # in the scanline/cycle IRQ handler (MMC3, NTDEC 2722)
])
def test_snapshot_inside_a_handler_resumes_exactly(workdir, mapper, label, extra):
    if label == "irq" and mapper not in (4, 40):
        pytest.skip("this board raises no IRQ")
    image = cartridge(mapper)
    a = console(image)
    pad_a = attached(a)
    record(a, pad_a, 0, 4)
    cpu = t.cpu(a)
    target = labels(mapper)[label]
    for _ in range(200000):
        if cpu.PC == target:
            break
        t.step(a)
    else:
        raise AssertionError(f"{label} never reached")
    for _ in range(extra):
        t.step(a)
    snap = a.snapshot()
    expected = record(a, pad_a, 4, 10)

    b = console(image)
    pad_b = attached(b)
    record(b, pad_b, 40, 3)
    b.restore(snap)
    got = record(b, pad_b, 4, 10)
    assert first_difference(expected, got) is None


def test_restore_from_the_frame_callback_takes_effect_at_once(image):
    a = console(image)
    pad = attached(a)
    record(a, pad, 0, 8)
    snap = a.snapshot()
    expected = record(a, pad, 8, 6)

    b = console(image)
    pad_b = attached(b)
    done = []

    def jump():
        if not done:
            done.append(1)
            b.restore(snap)

    b.perFrame(jump)
    pad_b.updateInputs(buttons(200))
    b.runFrame()  # the callback restores at the end of this frame
    b.perFrame(None)
    assert b.snapshot() == snap
    got = record(b, pad_b, 8, 6)
    assert first_difference(expected, got) is None


def test_snapshot_is_fixed_by_the_machine_alone(image):
    """Two consoles brought to the same state by the same inputs give the
    same bytes; a further frame changes them."""
    a, b = console(image), console(image)
    record(a, attached(a), 0, 7)
    record(b, attached(b), 0, 7)
    assert a.snapshot() == b.snapshot()
    a.runFrame()
    assert a.snapshot() != b.snapshot()


# --- header and refusals ----------------------------------------------------------------

@pytest.fixture
def pair(workdir):
    """A snapshot of the busy NROM cartridge, and a second console of it to
    restore into, with its own state."""
    image = cartridge(0)
    a, b = console(image), console(image)
    record(a, attached(a), 0, 6)
    record(b, attached(b), 30, 4)
    return a.snapshot(), b


def test_header_names_format_and_cartridge(pair):
    snap, _ = pair
    assert snap[:4] == b"QSNP"
    assert int.from_bytes(snap[4:8], "little") == 2  # compact
    other = console(cartridge(0, seed=9))
    assert snap[8:16] != other.snapshot()[8:16]  # another image, another identity
    # The full format, version 1, has one length for every console of a model.
    full = t.fullSnapshot(other)
    assert int.from_bytes(full[4:8], "little") == 1 and full[8:16] == other.snapshot()[8:16]
    assert len(full) == len(t.fullSnapshot(console(cartridge(0))))


def refused(b, data, *words):
    before = b.snapshot()
    picture = bytes(b.getImg())
    with pytest.raises(ValueError) as error:
        b.restore(data)
    message = str(error.value)
    for word in words:
        assert word in message
    assert b.snapshot() == before
    assert bytes(b.getImg()) == picture
    return message


@pytest.mark.parametrize("cut", [0, 10, 15, 16, 1000, -1])
def test_short_data_is_refused(pair, cut):
    snap, b = pair
    data = snap[:cut]
    refused(b, data, str(len(data)), "bytes")


def test_longer_data_is_refused(pair):
    snap, b = pair
    refused(b, snap + b"\0", str(len(snap) + 1), str(len(snap)))


def test_other_magic_is_refused(pair):
    snap, b = pair
    refused(b, b"XSNP" + snap[4:], "QSNP")


@pytest.mark.parametrize("version", [0, 3, 0xFFFFFFFF])
def test_other_format_version_is_refused(pair, version):
    snap, b = pair
    refused(b, snap[:4] + version.to_bytes(4, "little") + snap[8:], "version", str(version))


def test_snapshot_of_another_cartridge_is_refused(pair):
    _, b = pair
    other = console(cartridge(0, seed=9))
    other.runFrame()
    refused(b, other.snapshot(), "another cartridge")


def test_snapshot_of_another_mapper_is_refused(pair):
    _, b = pair
    other = console(cartridge(4))
    refused(b, other.snapshot(), "another cartridge")


@pytest.mark.parametrize("record_name, field, value, words", [
    ("ppu", "scanline", 262, ["ppu.scanline", "262", "0-261"]),
    ("ppu", "cycle", 341, ["ppu.cycle", "341"]),
    ("ppu", "x", 8, ["ppu.x", "8"]),
    ("ppu", "fineXCounter", 9, ["ppu.fineXCounter", "9"]),
    ("ppu", "lineSpriteCount", 9, ["ppu.lineSpriteCount", "9"]),
    ("ppu", "spritesFound", 12, ["ppu.spritesFound", "12"]),
    ("ppu", "mirroring", 5, ["ppu.mirroring", "5"]),  # 4 is one screen, upper
    ("ppu", "renderDone", 1, ["ppu.renderDone"]),    # on a drawn line
    ("ppu", "totalCycles", 0, ["ppu.totalCycles"]),  # far behind the CPU
    ("apu", "dmcLevel", 128, ["apu.dmcLevel", "128"]),
    ("apu", "dmcDirectLoad", -2, ["apu.dmcDirectLoad", "-2"]),
    ("apu", "dmcBitsRemaining", 9, ["apu.dmcBitsRemaining"]),
    ("apu", "samplesProduced", -5, ["apu.samplesProduced", "-5"]),
    ("apu", "apuCycles", 3, ["apu.apuCycles"]),      # far behind the CPU
    ("cpu", "irqPending", 2, ["cpu.irqPending", "2"]),
    ("cpu", "cycles", -1, ["cpu.cycles", "-1"]),
])
def test_out_of_range_field_is_refused(pair, record_name, field, value, words):
    """A snapshot made from a machine put into an impossible state names the field."""
    _, b = pair
    source = console(cartridge(0))
    record(source, attached(source), 0, 3)
    t.runUntil(source, 100, 50)  # a drawn line, mid-frame
    setattr(getattr(t, record_name)(source), field, value)
    refused(b, source.snapshot(), *words)


@pytest.mark.parametrize("data", [None, 5, "QSNP", [1, 2, 3]])
def test_restore_needs_bytes(pair, data):
    _, b = pair
    with pytest.raises(TypeError, match="bytes"):
        b.restore(data)


def test_bytes_like_objects_are_accepted(pair):
    snap, b = pair
    b.restore(bytearray(snap))
    assert b.snapshot() == snap
    b.runFrame()
    b.restore(memoryview(snap))
    assert b.snapshot() == snap


def test_mapper_registers_come_back(workdir):
    """MMC3's IRQ counter and bank select are in the snapshot, not only in
    the memory images."""
    image = cartridge(4)
    a = console(image)
    record(a, attached(a), 0, 5)
    mapper = t.rom(a).mapper
    mapper.irqCounter, mapper.irqLatch, mapper.bankSelect = 17, 99, 0x83
    snap = a.snapshot()
    b = console(image)
    b.restore(snap)
    restored = t.rom(b).mapper
    assert (restored.irqCounter, restored.irqLatch, restored.bankSelect) == (17, 99, 0x83)


def test_slot_files_keep_their_layout(workdir):
    nes = console(cartridge(4))
    nes.setSaveDir(str(workdir))
    nes.runFrame()
    nes.snapshot()
    nes.saveState(1)
    assert (workdir / "1").stat().st_size == 82189


# --- with the run thread ---------------------------------------------------------------

def test_snapshot_and_restore_while_running(workdir):
    image = cartridge(1)
    nes = quarnel.NES(Image(image), CLOCK_SPEED=0)
    nes.start()
    try:
        time.sleep(0.05)
        snaps = [nes.snapshot() for _ in range(5)]
        nes.restore(snaps[0])
        time.sleep(0.05)
        nes.restore(snaps[2])
    finally:
        nes.stop()
    # Each snapshot is a consistent machine: it restores and resumes.
    for snap in snaps:
        other = console(image)
        other.restore(snap)
        assert other.snapshot() == snap
        other.runFrame()


def test_restore_while_running_keeps_the_pace(workdir):
    """Restoring an earlier moment sets the cycle counter back; the run
    thread goes on at its clock from there instead of rushing to make up
    the cycles the restore took away."""
    clock = 100000  # slow enough that running unpaced is many times faster
    nes = quarnel.NES(Image(cartridge(0)), CLOCK_SPEED=clock)
    snap = nes.snapshot()  # cycle 0
    nes.start()
    try:
        time.sleep(1.0)
        assert nes.cycleCount() > 0
        restored = time.monotonic()
        nes.restore(snap)
        time.sleep(0.3)
        cycles, elapsed = nes.cycleCount(), time.monotonic() - restored
    finally:
        nes.stop()
    # At most the clock's share of the time since the restore (with room for
    # the millisecond bursts); a thread making up the first second would be
    # far beyond.
    assert cycles <= clock * (elapsed * 1.25 + 0.05)


def test_snapshots_from_another_thread(workdir):
    """Snapshots taken on another Python thread while the console runs on its own."""
    nes = quarnel.NES(Image(cartridge(3)), CLOCK_SPEED=0)
    results, errors = [], []

    def take():
        try:
            for _ in range(20):
                results.append(nes.snapshot())
        except Exception as e:  # pragma: no cover - reported below
            errors.append(e)

    nes.start()
    try:
        taker = threading.Thread(target=take)
        taker.start()
        taker.join(timeout=60)
        assert not taker.is_alive()
    finally:
        nes.stop()
    assert not errors and len(results) == 20
    for snap in results[::6]:
        b = console(cartridge(3))
        b.restore(snap)
        assert b.snapshot() == snap


# --- real programs ------------------------------------------------------------------------

@pytest.mark.parametrize("relative", [
    "cpu/instr_test-v5/official_only.nes",
    "ppu/ppu_vbl_nmi/ppu_vbl_nmi.nes",
    "ppu/ppu_read_buffer/test_ppu_read_buffer.nes",
    "apu/apu_test/apu_test.nes",
    "mapper/mmc3_test_2/rom_singles/4-scanline_timing.nes",
])
def test_shared_test_roms_resume_exactly(workdir, relative):
    image = rom_path(relative).read_bytes()
    a = console(image)
    pad_a = attached(a)
    record(a, pad_a, 0, 40)
    snap = a.snapshot()
    expected = record(a, pad_a, 40, 40)

    b = console(image)
    pad_b = attached(b)
    record(b, pad_b, 300, 13)
    b.restore(snap)
    got = record(b, pad_b, 40, 40)
    assert first_difference(expected, got) is None
