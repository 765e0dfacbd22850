"""The units' records: each CPU, PPU and APU field is described once, and the
snapshot layout, the snapshot range checks, the white-box properties and the
differential compare all follow that description."""
import pytest

import _quarnel_testing as t
from nesbuild import program

# Plays every channel and draws, so the fields hold more than their zeros.
BUSY = """
    LDX #0
sound:
    LDA regs,X
    STA $4000,X
    INX
    CPX #$14
    BNE sound
    LDA #$1F
    STA $4015
    LDA #$1E
    STA $2001
loop:
    INC $10
    LDA $2002
    JMP loop
regs:
    .byte $BF, $9A, $FD, $08, $7F, $00, $1A, $09, $FF, $00, $80, $08, $3F, $00, $04, $08, $4F, $40, $00, $20
"""

UNITS = {"cpu": t.cpu, "ppu": t.ppu, "apu": t.apu}


@pytest.fixture
def busy(make_nes):
    def make(name="busy.nes"):
        nes = make_nes(program(BUSY), name)
        for _ in range(3):
            nes.runFrame()
        return nes
    return make


def unit_of(nes, field):
    return UNITS[field["name"].split(".")[0]](nes)


def attribute(field):
    return field["name"].split(".", 1)[1]


def value_of(nes, field):
    """The field through its white-box property: an element, a block's bytes
    or a number."""
    value = getattr(unit_of(nes, field), attribute(field))
    return value[field["index"]] if field["index"] >= 0 else value


def encode(field, value):
    """The field's bytes as a snapshot stores them."""
    if field["block"]:
        if isinstance(value, bytes):
            return value
        return b"".join(v.to_bytes(field["width"], "little", signed=field["kind"] == "signed") for v in value)
    if field["kind"] == "real":
        import struct
        return struct.pack("<f", value)
    return int(value).to_bytes(field["width"], "little", signed=field["kind"] == "signed")


def test_saved_fields_tile_the_snapshot_where_the_records_list_them(busy):
    """The positions listed are those of the full format (version 1)."""
    nes = busy()
    snap = t.fullSnapshot(nes)
    saved = [f for f in t.recordFields(nes) if f["saved"]]
    at = 0
    for field in saved:
        assert field["position"] == at, field["name"]
        size = field["width"] * field["count"]
        assert snap[16 + at:16 + at + size] == encode(field, value_of(nes, field)), field["name"]
        at += size
    assert 16 + at == len(snap)  # NROM keeps no board fields
    assert any(f["name"] == "ppu.frameBuffer" and not f["saved"] for f in t.recordFields(nes))


def out_of_range(field):
    """Values just outside the snapshot's range that the field's width holds."""
    bits = 8 * field["width"]
    low, high = (-(1 << (bits - 1)), (1 << (bits - 1)) - 1) if field["kind"] == "signed" else (0, (1 << bits) - 1)
    return [v for v in (field["lo"] - 1, field["hi"] + 1) if low <= v <= high]


def test_every_ranged_field_is_refused_outside_its_range(busy, make_nes):
    """The range in a field's description is what restore checks, and the
    refusal names the field, the value and the range (set at its place in
    the full format)."""
    nes = busy()
    snap = t.fullSnapshot(nes)
    target = make_nes(program(BUSY), "target.nes")
    ranged = [f for f in t.recordFields(nes) if f["saved"] and f["lo"] is not None and out_of_range(f)]
    assert len(ranged) > 40
    for field in ranged:
        for value in out_of_range(field):
            data = bytearray(snap)
            at = 16 + field["position"]
            data[at:at + field["width"]] = encode(field, value)
            with pytest.raises(ValueError) as error:
                target.restore(bytes(data))
            assert str(error.value) == (f"snapshot field {field['name']} is {value}, "
                                        f"expected {field['lo']}-{field['hi']}")


def test_every_field_is_a_property_that_holds_what_its_width_holds(busy):
    nes = busy()
    for field in t.recordFields(nes):
        if field["block"] or field["kind"] == "real":
            continue
        unit, name = unit_of(nes, field), attribute(field)
        bits = 8 * field["width"]
        if field["kind"] == "flag":
            low, high = 0, 1
        elif field["kind"] == "signed":
            low, high = -(1 << (bits - 1)), (1 << (bits - 1)) - 1
        else:
            low, high = 0, (1 << bits) - 1
        before = getattr(unit, name)
        for value in (low, high):
            if field["index"] >= 0:
                values = list(before)
                values[field["index"]] = value
                setattr(unit, name, values)
            else:
                setattr(unit, name, value)
            assert value_of(nes, field) == value, field["name"]
        with pytest.raises(ValueError, match=f"{field['name']} holds {low} to {high}, not {high + 1}"):
            setattr(unit, name, high + 1) if field["index"] < 0 else setattr(
                unit, name, [high + 1] * len(before))
        setattr(unit, name, before)
        assert getattr(unit, name) == before


@pytest.mark.parametrize("unit, name, value, error, words", [
    ("cpu", "A", "7", TypeError, ["cpu.A", "str"]),
    ("ppu", "spriteX", [1, 2], ValueError, ["ppu.spriteX", "8"]),
    ("ppu", "oam", b"\0" * 255, ValueError, ["ppu.oam", "256", "255"]),
    ("apu", "triangleOutput", "1.5", TypeError, ["apu.triangleOutput", "str"]),
    ("apu", "dmcSilence", 2, ValueError, ["apu.dmcSilence", "0 to 1", "2"]),
])
def test_bad_values_are_refused_by_name(busy, unit, name, value, error, words):
    nes = busy()
    with pytest.raises(error) as raised:
        setattr(UNITS[unit](nes), name, value)
    for word in words:
        assert word in str(raised.value)


def changed(field, value):
    """Another value of the field's type (a sprite counter's that counts)."""
    if field["name"] == "ppu.spriteX":
        return 5 if value != 5 else 6
    if field["kind"] == "flag":
        return not value
    if field["kind"] == "real":
        return value + 1.5
    return value ^ 1


def test_the_comparison_names_every_compared_field(busy):
    """Each field the records mark as compared is compared, by its name (an
    array's element and a block's number with their index); the fast path's
    own fields and the settings are not, and the picture and the samples are
    compared only with the picture."""
    fast, literal = busy("fast.nes"), busy("literal.nes")
    assert t.firstDifference(fast, literal) == ""
    seen = 0
    for field in t.recordFields(literal):
        unit, name = unit_of(literal, field), attribute(field)
        before = getattr(unit, name)
        if field["block"]:
            element = 5
            values = bytearray(before) if isinstance(before, bytes) else list(before)
            values[element] ^= 1
            setattr(unit, name, bytes(values) if isinstance(before, bytes) else values)
            label = f"{field['name']}[{element}]"
        elif field["index"] >= 0:
            values = list(before)
            values[field["index"]] = changed(field, values[field["index"]])
            setattr(unit, name, values)
            label = f"{field['name']}[{field['index']}]"
        else:
            setattr(unit, name, changed(field, before))
            label = field["name"]
        found = t.firstDifference(fast, literal)
        if not field["compared"]:
            assert found == "", field["name"]
        elif field["picture"]:
            assert t.firstDifference(fast, literal, picture=False) == "", field["name"]
            assert found.startswith(label + ": "), (label, found)
        else:
            assert found.startswith(label), (label, found)
            seen += 1
        setattr(unit, name, before)
        assert t.firstDifference(fast, literal) == ""
    assert seen > 100


def test_the_comparison_leaves_ppustatus_to_the_ppu(busy):
    fast, literal = busy("fast.nes"), busy("literal.nes")
    literal.cpuMem()[0x2002] ^= 0x40
    assert t.firstDifference(fast, literal, withPpu=False) == ""
    assert t.firstDifference(fast, literal).startswith("cpu.memory[8194]: ")
    literal.cpuMem()[0x2003] ^= 0x40
    assert t.firstDifference(fast, literal, withPpu=False).startswith("cpu.memory[8195]: ")


def test_settled_sprite_counters_compare_equal(busy):
    fast, literal = busy("fast.nes"), busy("literal.nes")
    t.ppu(fast).spriteX = [-9] * 8
    t.ppu(literal).spriteX = [-9, -40, -9, -9, -9, -9, -9, -9]
    assert t.firstDifference(fast, literal) == ""
    t.ppu(literal).spriteX = [-9, -8, -9, -9, -9, -9, -9, -9]
    assert t.firstDifference(fast, literal) == "ppu.spriteX[1] (from -9 on: -9): -9 (fast) != -8 (literal)"
