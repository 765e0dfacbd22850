"""Compact snapshots (format version 2), the ones snapshot() takes: memory
that holds the cartridge's ROM pages or zeros is named by runs of pages, the
pictures are packed. Restores are exact on every board and in both models;
the full format (version 1) that quarnel took before still restores; a
damaged compact snapshot is refused by name, changing nothing, or restores
into a console that runs."""
import io
import random

import pytest

import _quarnel_testing as t
import quarnel
from busy_cartridge import BOARDS, cartridge
from nesbuild import blob, program

MAPPERS = sorted(BOARDS)
PAGE = 256


class Image(io.BytesIO):
    name = "busy.nes"


def console(image, **options):
    return quarnel.NES(Image(image), **options)


def trace(nes, frames):
    """What a program shows, frame by frame: picture, sound, memories, OAM and
    the clock."""
    seen = []
    for _ in range(frames):
        nes.runFrame()
        seen.append((bytes(nes.getImg()), nes.getAudio(), bytes(nes.cpuMem()), bytes(nes.ppuMem()),
                     bytes(nes.OAM()), nes.cycleCount()))
    return seen


def mid_frame(nes, frames, steps):
    """A console run some frames, then some instructions into the next."""
    for _ in range(frames):
        nes.runFrame()
    for _ in range(steps):
        t.step(nes)
    return nes


def resumes_alike(image, frames, steps, **options):
    source = mid_frame(console(image, **options), frames, steps)
    compact, full = source.snapshot(), t.fullSnapshot(source)
    picture = bytes(source.getImg())
    expected = trace(source, 3)
    for data in (compact, full):
        other = console(image, **options)
        other.runFrame()  # a state of its own to leave
        other.restore(data)
        assert bytes(other.getImg()) == picture
        # Every saved field came back: the console's own snapshot is the same.
        assert other.snapshot() == compact
        assert trace(other, 3) == expected
    return compact, full


@pytest.mark.parametrize("mapper", MAPPERS)
def test_compact_and_full_snapshots_resume_alike_on_every_board(workdir, mapper):
    compact, full = resumes_alike(cartridge(mapper), 5, 777)
    assert compact[4:6] == (2).to_bytes(2, "little") and full[4:6] == (1).to_bytes(2, "little")
    assert compact[6:16] == full[6:16]  # model, region and cartridge alike


@pytest.mark.parametrize("mapper, region", [(0, "ntsc"), (1, "pal"), (4, "dendy"), (4, "ntsc"), (5, "pal"),
                                            (69, "ntsc")])
def test_compact_and_full_snapshots_resume_alike_in_the_hardware_model(workdir, mapper, region):
    compact, _ = resumes_alike(cartridge(mapper), 3, 555, accuracy="hardware", region=region)
    assert compact[6] == 1 and compact[7] == ["ntsc", "pal", "dendy"].index(region)


@pytest.mark.parametrize("accuracy", ["standard", "hardware"])
def test_a_full_snapshot_restores_where_compact_ones_were_taken(workdir, accuracy):
    """A console whose own compact snapshots are current takes an old one in
    between, and its next compact snapshot is of the state restored."""
    image = cartridge(4)
    source = mid_frame(console(image, accuracy=accuracy), 4, 300)
    full = t.fullSnapshot(source)
    expected = trace(source, 2)
    nes = mid_frame(console(image, accuracy=accuracy), 7, 100)
    taken = nes.snapshot()
    nes.restore(full)
    assert nes.snapshot() != taken
    again = nes.snapshot()
    assert trace(nes, 2) == expected
    nes.restore(again)
    assert trace(nes, 2) == expected


def test_cartridge_rom_is_named_not_stored(workdir):
    """Pattern and program ROM of other bytes give compact snapshots of the
    same length: their pages are named, whatever they hold."""
    source = "LDA #$1E\nSTA $2001\nloop: INC $10\nJMP loop"
    lengths = set()
    for seed in (1, 2, 3):
        nes = console(program(source, chr=blob(8192, seed) + blob(8192, seed + 9)))
        for _ in range(3):
            nes.runFrame()
        data = nes.snapshot()
        lengths.add(len(data))
        assert len(data) < len(t.fullSnapshot(nes))
    assert len(lengths) == 1


# --- Damaged compact snapshots ---------------------------------------------------------

def runs_length(data, at, size):
    """The bytes a block of `size` bytes takes as runs of pages at `at`: tag,
    count, then the pages' bytes (tag 1) or the first ROM page (tag 2)."""
    start, page, pages = at, 0, -(-size // PAGE)
    while page < pages:
        tag, count = data[at], data[at + 1]
        at += 2
        if tag == 1:
            at += min(count * PAGE, size - page * PAGE)
        elif tag == 2:
            at += 4
        page += count
    return at - start


def places(nes, data):
    """Where cpu.memory's runs, its first ROM run and ppu.colorCache's packed
    length sit in the compact snapshot `data`, found from the records' list."""
    fields = {f["name"]: f for f in t.recordFields(nes) if f["saved"]}
    memory = 16 + fields["cpu.memory"]["position"]
    found = {"memory": memory}
    at, page = memory, 0
    while page < 256:
        tag, count = data[at], data[at + 1]
        if tag == 2 and "rom" not in found:
            found["rom"] = at
        at += 2 + (min(count * PAGE, 65536 - page * PAGE) if tag == 1 else 4 if tag == 2 else 0)
        page += count
    # Blocks of a page or more before the picture are runs; the rest as listed.
    shift = 0
    for name in ("cpu.memory", "ppu.vram", "ppu.oam"):
        field = fields[name]
        size = field["count"] * field["width"]
        shift += runs_length(data, 16 + field["position"] + shift, size) - size
    found["picture"] = 16 + fields["ppu.colorCache"]["position"] + shift
    return found


@pytest.fixture
def damaged(workdir):
    image = cartridge(4)
    source = mid_frame(console(image), 5, 400)
    other = mid_frame(console(image), 2, 50)
    return source.snapshot(), other, places(source, source.snapshot())


def refused(nes, data, *words):
    before = nes.snapshot()
    picture = bytes(nes.getImg())
    with pytest.raises(ValueError) as error:
        nes.restore(bytes(data))
    for word in words:
        assert word in str(error.value)
    assert nes.snapshot() == before
    assert bytes(nes.getImg()) == picture


def test_the_places_found_are_those_of_the_snapshot(damaged):
    snap, _, at = damaged
    assert snap[at["rom"]] == 2 and snap[at["memory"]] in (0, 1, 2)
    length = int.from_bytes(snap[at["picture"]:at["picture"] + 4], "little")
    assert 0 < length < len(snap) - at["picture"]


@pytest.mark.parametrize("where, offset, value, words", [
    ("memory", 0, 9, ["cpu.memory", "tag 9"]),
    ("memory", 1, 0, ["cpu.memory", "run of 0 pages"]),
    ("memory", 1, 255, ["cpu.memory", "run of 255 pages"]),
    ("rom", 2, 0xFFFFFF, ["cpu.memory", "ROM pages", str(0xFFFFFF)]),
    ("picture", 0, 0xFFFFFF, ["ppu.colorCache", "too short"]),
])
def test_damaged_compact_snapshot_is_refused_by_name(damaged, where, offset, value, words):
    snap, other, at = damaged
    data = bytearray(snap)
    place = at[where] + offset
    width = 4 if value > 255 else 1
    if where == "memory" and offset == 1 and value == 255:
        # A run longer than the pages left: the last run, made longer.
        place = at["memory"]
        pages = 0
        while True:
            tag, count = data[place], data[place + 1]
            if pages + count == 256:
                break
            place += 2 + (min(count * PAGE, 65536 - pages * PAGE) if tag == 1 else 4 if tag == 2 else 0)
            pages += count
        place += 1
    data[place:place + width] = value.to_bytes(width, "little")
    refused(other, data, *words)


def test_a_picture_that_does_not_unpack_is_refused_by_name(damaged):
    snap, other, at = damaged
    data = bytearray(snap)
    length = int.from_bytes(snap[at["picture"]:at["picture"] + 4], "little")
    # One packed byte fewer, the byte after the picture counted in instead.
    data[at["picture"]:at["picture"] + 4] = (length - 1).to_bytes(4, "little")
    del data[at["picture"] + 4 + length - 1]
    refused(other, data, "ppu.colorCache", "unpack")


def test_compact_snapshot_cut_anywhere_is_refused(damaged):
    snap, other, _ = damaged
    for cut in list(range(16, len(snap), 397)) + [len(snap) - 1]:
        refused(other, snap[:cut], str(cut), "bytes")
    refused(other, snap + b"\0", str(len(snap) + 1), str(len(snap)))
    # The full format's length is fixed, and named.
    full = t.fullSnapshot(mid_frame(console(cartridge(4)), 1, 0))
    refused(other, full[:-1], str(len(full) - 1), str(len(full)))


@pytest.mark.parametrize("seed", range(4))
def test_changed_bytes_are_refused_or_restore_into_a_console_that_runs(damaged, seed):
    snap, other, _ = damaged
    rng = random.Random(seed)
    for _ in range(60):
        data = bytearray(snap)
        for _ in range(rng.randint(1, 4)):
            data[rng.randrange(16, len(data))] = rng.randrange(256)
        before = other.snapshot()
        try:
            other.restore(bytes(data))
        except ValueError:
            assert other.snapshot() == before
            continue
        other.runFrame()
        taken = other.snapshot()
        other.restore(taken)
        assert other.snapshot() == taken
        other.restore(before)


# --- The packed picture follows the machine's ------------------------------------------

def test_a_picture_set_by_hand_goes_into_the_next_snapshot(workdir):
    image = cartridge(0)
    nes = mid_frame(console(image), 3, 0)
    first = nes.snapshot()
    ppu = t.ppu(nes)
    ppu.colorCache = bytes(range(64)) * 960
    second = nes.snapshot()
    assert second != first
    other = console(image)
    other.restore(second)
    assert t.ppu(other).colorCache == bytes(range(64)) * 960


def test_the_reset_button_clears_the_emphasis_in_the_next_snapshot(workdir):
    """The hardware PPU's reset clears the emphasis each pixel was drawn
    with; a snapshot taken after it holds what the machine holds (the full
    format, which stores every byte as it is, shows it)."""
    source = "LDA #$FE\nSTA $2001\nloop: JMP loop"
    image = program(source, chr=bytes(8192))
    nes = console(image, accuracy="hardware")
    for _ in range(3):
        nes.runFrame()
    emphasized = nes.snapshot()
    nes.reset()
    other = console(image, accuracy="hardware")
    other.restore(nes.snapshot())
    # (A restore runs the PPU dots the reset sequence left owing, as after a
    # snapshot from a frame callback: the two agree from the next frame on.)
    assert bytes(other.getImg()) == bytes(nes.getImg())
    other.runFrame()
    nes.runFrame()
    assert t.fullSnapshot(other) == t.fullSnapshot(nes)
    other.restore(emphasized)
    assert t.fullSnapshot(other) != t.fullSnapshot(nes)
