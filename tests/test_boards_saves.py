"""The larger MMC1 boards: SUROM's 512 KiB of PRG in two halves picked by CHR
bank 0 bit 4, SOROM's 16 KiB of PRG-RAM (the second 8 KiB bank battery-backed)
and SXROM's 32 KiB, banked by CHR bank 0 bits 3 and 2-3. Each test cartridge's
6502 program drives the serial registers itself; the tests compare what it
stores with the bytes the documented banking picks, and follow the battery
files from one console to the next."""
import pytest

import _quarnel_testing as t
from board_checks import after_steps, replay_after_restore, slot_round_trip
from nesbuild import assemble, blob, ines

KIB = 1024

# PRG-RAM sizes as NES 2.0 byte 10: volatile in the low nibble, battery-backed
# in the high one (64 << n bytes).
SOROM = bytes([0, 0, 0x77, 0x07, 0, 0, 0, 0])  # 8 KiB volatile, 8 KiB battery
SXROM = bytes([0, 0, 0x90, 0x07, 0, 0, 0, 0])  # 32 KiB battery
SNROM = bytes([0, 0, 0x70, 0x07, 0, 0, 0, 0])  # 8 KiB battery: the usual board

# Writes A's five low bits to the register at `target`, least significant first.
SERIAL = ["{0}: STA {1}", "LSR A", "STA {1}", "LSR A", "STA {1}", "LSR A", "STA {1}", "LSR A", "STA {1}", "RTS"]


def routines():
    return (["nmi: RTI", "irq: RTI"]
            + [line.format("ctrl", "$8000") for line in SERIAL]
            + [line.format("chr0", "$A000") for line in SERIAL]
            + [line.format("prg", "$E000") for line in SERIAL])


def cartridge(body, prg_kib=256, nes2=None, battery=False, seed=5):
    """`body` after a reset and 8 KiB CHR mode with PRG mode 3; its code sits
    in the last 16 KiB of every 256 KiB half (so it stays in place as the
    half changes), and each 16 KiB bank is stamped with its number at $x010."""
    source = "\n".join(["reset:", "SEI", "LDX #$FF", "TXS", "LDA #$80", "STA $8000", "LDA #$0E", "JSR ctrl"]
                       + body + ["done: JMP done"] + routines())
    code, labels = assemble(source, 0xC100)
    prg = bytearray(blob(prg_kib * KIB, seed))
    for bank in range(prg_kib // 16):
        prg[bank * 16 * KIB + 0x10] = bank
    for half in range(0, prg_kib, 256):
        last = (half + min(256, prg_kib) - 16) * KIB
        prg[last + 0x100:last + 0x100 + len(code)] = code
        for vector, label in ((0x3FFA, "nmi"), (0x3FFC, "reset"), (0x3FFE, "irq")):
            prg[last + vector:last + vector + 2] = labels[label].to_bytes(2, "little")
    return ines(bytes(prg), mapper=1, battery=battery, nes2=nes2)


def run(make_nes, image, frames=3, name="game.nes"):
    nes = make_nes(image, name)
    for _ in range(frames):
        nes.runFrame()
    return nes


# --- SUROM: both halves of 512 KiB ------------------------------------------------

def sweep_body():
    """Half 0 and 1, PRG bank 0-15 in each: the stamp at $8010 goes to
    $0300 + 16 * half + bank, the one at $C010 to $0340 + half."""
    return ["LDY #0",
            "half: TYA", "ASL A", "ASL A", "ASL A", "ASL A", "JSR chr0",
            "LDX #0",
            "bank: TXA", "JSR prg", "TYA", "ASL A", "ASL A", "ASL A", "ASL A", "STA $10", "TXA", "ORA $10", "STA $11",
            "LDA $8010", "STX $12", "LDX $11", "STA $0300,X", "LDX $12",
            "INX", "CPX #16", "BNE bank",
            "LDA $C010", "STA $0340,Y",
            "INY", "CPY #2", "BNE half"]


@pytest.mark.parametrize("nes2", [None, SNROM], ids=["ines", "nes2"])
def test_surom_sweeps_every_bank_of_both_halves(make_nes, nes2):
    nes = run(make_nes, cartridge(sweep_body(), prg_kib=512, nes2=nes2))
    memory = bytes(nes.cpuMem())
    assert list(memory[0x300:0x320]) == list(range(32))
    assert list(memory[0x340:0x342]) == [15, 31]  # the fixed bank is the last of the half


def test_boards_of_256_kib_keep_bit_4_out_of_the_bank(make_nes):
    """On 256 KiB the CHR bit selects nothing: both passes see banks 0-15."""
    nes = run(make_nes, cartridge(sweep_body(), prg_kib=256))
    memory = bytes(nes.cpuMem())
    assert list(memory[0x300:0x320]) == list(range(16)) * 2
    assert list(memory[0x340:0x342]) == [15, 15]


# --- PRG-RAM banking ---------------------------------------------------------------

def ram_body(selects):
    """Writes $A0 + n to $6000 and $B0 + n to $7FFF in every bank n (CHR bank
    0 = selects[n]), then reads both back from each bank to $0300 + 2n."""
    body = []
    for n, select in enumerate(selects):
        body += [f"LDA #{select}", "JSR chr0", f"LDA #${0xA0 + n:02X}", "STA $6000", f"LDA #${0xB0 + n:02X}",
                 "STA $7FFF"]
    for n, select in enumerate(selects):
        body += [f"LDA #{select}", "JSR chr0", "LDA $6000", f"STA ${0x300 + 2 * n:04X}", "LDA $7FFF",
                 f"STA ${0x301 + 2 * n:04X}"]
    return body


BOARDS = [
    # header, CHR bank 0 values of the banks, battery-backed banks
    pytest.param(SOROM, [0x00, 0x08], [1], id="sorom"),
    pytest.param(SXROM, [0x00, 0x04, 0x08, 0x0C], [0, 1, 2, 3], id="sxrom"),
]


@pytest.mark.parametrize("nes2, selects, kept", BOARDS)
def test_each_ram_bank_keeps_its_own_bytes(make_nes, nes2, selects, kept):
    nes = run(make_nes, cartridge(ram_body(selects), nes2=nes2))
    stored = bytes(nes.cpuMem()[0x300:0x300 + 2 * len(selects)])
    assert list(stored) == [v for n in range(len(selects)) for v in (0xA0 + n, 0xB0 + n)]


def test_bits_outside_the_ram_lines_pick_no_other_bank(make_nes):
    """SOROM banks by bit 3 alone: values 0x07 and 0x17 show bank 0, 0x0F bank 1."""
    body = ram_body([0x00, 0x08]) + ["LDA #$07", "JSR chr0", "LDA $6000", "STA $0310",
                                     "LDA #$17", "JSR chr0", "LDA $6000", "STA $0311",
                                     "LDA #$0F", "JSR chr0", "LDA $6000", "STA $0312"]
    nes = run(make_nes, cartridge(body, nes2=SOROM))
    assert list(nes.cpuMem()[0x310:0x313]) == [0xA0, 0xA0, 0xA1]


def test_an_8_kib_board_lists_and_slots_nothing_new(make_nes):
    """The usual board keeps its four registers and writes no slot block."""
    nes = run(make_nes, cartridge(ram_body([0x00]), nes2=SNROM, battery=True))
    assert list(t.rom(nes).mapper.fields) == ["mmc1.prgMode", "mmc1.chrMode", "mmc1.shiftRegister", "mmc1.lastValue"]
    assert t.writeStateBlock(nes) == bytes(256)
    wide = run(make_nes, cartridge(ram_body([0x00]), nes2=SXROM, battery=True), name="wide.nes")
    assert "mmc1.chrBank0" in t.rom(wide).mapper.fields
    assert len(t.fullSnapshot(wide)) == len(t.fullSnapshot(nes)) + 2 + 32 * KIB


# --- Battery files -----------------------------------------------------------------

def marker_body(selects, write):
    """With `write`, each bank n gets $C0 + n at $6000 and $D0 + n at $7123;
    then every bank's two bytes go to $0300 + 2n."""
    body = []
    if write:
        for n, select in enumerate(selects):
            body += [f"LDA #{select}", "JSR chr0", f"LDA #${0xC0 + n:02X}", "STA $6000",
                     f"LDA #${0xD0 + n:02X}", "STA $7123"]
    for n, select in enumerate(selects):
        body += [f"LDA #{select}", "JSR chr0", "LDA $6000", f"STA ${0x300 + 2 * n:04X}", "LDA $7123",
                 f"STA ${0x301 + 2 * n:04X}"]
    return body


@pytest.mark.parametrize("nes2, selects, kept", BOARDS)
def test_battery_keeps_the_battery_banks_for_the_next_console(make_nes, workdir, nes2, selects, kept):
    first = run(make_nes, cartridge(marker_body(selects, True), nes2=nes2, battery=True), name="first.nes")
    first.start()
    first.stop()  # writes the battery file
    saved = (workdir / "ram").read_bytes()
    assert len(saved) == 8 * KIB * len(kept)
    for i, bank in enumerate(kept):
        assert saved[i * 8 * KIB] == 0xC0 + bank and saved[i * 8 * KIB + 0x1123] == 0xD0 + bank
    del first
    second = run(make_nes, cartridge(marker_body(selects, False), nes2=nes2, battery=True), name="second.nes")
    stored = list(second.cpuMem()[0x300:0x300 + 2 * len(selects)])
    expected = [v for n in range(len(selects)) for v in ((0xC0 + n, 0xD0 + n) if n in kept else (0, 0))]
    assert stored == expected


def test_an_old_8_kib_save_loads_into_the_first_battery_bank(make_nes, workdir):
    old = blob(8 * KIB, 3)
    (workdir / "ram").write_bytes(old)
    selects = [0x00, 0x04, 0x08, 0x0C]
    nes = run(make_nes, cartridge(marker_body(selects, False), nes2=SXROM, battery=True))
    assert list(nes.cpuMem()[0x300:0x308]) == [old[0], old[0x1123], 0, 0, 0, 0, 0, 0]
    assert t.storeBatteryStores(nes) == 0
    assert (workdir / "ram").read_bytes() == old + bytes(24 * KIB)


def test_sorom_save_of_the_old_size_is_its_battery_bank(make_nes, workdir):
    old = blob(8 * KIB, 4)
    (workdir / "ram").write_bytes(old)
    nes = run(make_nes, cartridge(marker_body([0x00, 0x08], False), nes2=SOROM, battery=True))
    assert list(nes.cpuMem()[0x300:0x304]) == [0, 0, old[0], old[0x1123]]


# --- Snapshots and slots -----------------------------------------------------------

def busy_body():
    """Forever: RAM bank (pass count & 3) of SXROM gets the count's low byte
    at $6000 + X for every X, and the stamp of the PRG bank at $8000 at
    $6100 + X, the half and PRG bank picked from the count too ($22 counts
    the wraps)."""
    return ["LDA #$80", "STA $2000",
            "loop: LDA $20", "AND #3", "ASL A", "ASL A", "STA $21", "LDA $20", "AND #$10", "ORA $21", "JSR chr0",
            "LDA $20", "AND #15", "JSR prg",
            "LDX #0", "fill: LDA $20", "STA $6000,X", "LDA $8010", "STA $6100,X", "INX", "BNE fill",
            "INC $20", "BNE loop", "INC $22", "JMP loop"]


def busy():
    return cartridge(busy_body(), prg_kib=512, nes2=SXROM, battery=True)


def test_snapshot_mid_frame_replays_the_same_frames(make_nes):
    expected, got = replay_after_restore(make_nes, busy(), after_steps(9, 3000), frames=30)
    assert got == expected


def test_slot_round_trip_brings_back_registers_and_banks(make_nes, workdir):
    # The MMC1's block keeps none of the control register's mirroring bits:
    # a load leaves the arrangement as it is.
    saved, loaded = slot_round_trip(make_nes(busy()), workdir, steps=1000, scramble_mirroring=False)
    assert loaded == saved


def test_600_frames_of_the_busy_cartridge(make_nes):
    nes = run(make_nes, busy(), frames=600)
    memory = bytes(nes.cpuMem())
    count = memory[0x20]
    assert memory[0x22] * 256 + count > 600  # passes
    board = t.rom(nes).mapper
    assert board.chrBank0 in ((count & 3) << 2 | count & 0x10, ((count - 1) & 3) << 2 | (count - 1) & 0x10)

    def stamp(value):
        return (value & 0x10) + (value & 15)

    # The RAM bank at $6000 holds this pass's count or the one four passes
    # before (a fill the frame ended in), each beside its PRG stamp; only
    # the byte being written as the frame ended may lack its stamp yet.
    values = memory[0x6000:0x6100]
    assert set(values) <= {count, (count - 4) & 0xFF, (count - 1) & 0xFF, (count - 5) & 0xFF}
    assert len({v & 3 for v in values}) == 1
    mismatched = [x for x in range(256) if memory[0x6100 + x] != stamp(values[x])]
    assert len(mismatched) <= 1


def test_more_prg_ram_than_mmc1_can_bank_is_warned(make_nes):
    header = bytes([0, 0, 0xA0, 0x07, 0, 0, 0, 0])  # 64 KiB battery-backed
    with pytest.warns(RuntimeWarning, match=r"65536 bytes of PRG-RAM \(byte 10 = 0xA0\); the MMC1 board banks at "
                                            r"most 32768 at \$6000-\$7FFF"):
        make_nes(cartridge(ram_body([0x00]), nes2=header, battery=True))
