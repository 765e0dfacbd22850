"""Nintendo MMC5 (mapper 5): the PRG windows in all four modes swept
through their registers, PRG-RAM banks in every window with its two-register
protect and the sizes the header announces, the battery; the CHR banks of
both sets in all four modes with the upper bits, 8x16 sprites drawn from
the sprite set beside a background from the other; the nametable quarters
(CIRAM, ExRAM, fill), ExRAM's modes, extended attributes and the vertical
split; the multiplier; the scanline IRQ and in-frame flag against
hand-counted dots; snapshots, slot files and the literal models."""
import pytest

import _quarnel_testing as t
from board_checks import after_steps, program, replay_after_restore, run, slot_round_trip
from nesbuild import assemble, blob, ines
from test_boards_mmc3_family import nametables_named, read_ppu

KIB = 1024
CODE_AT = 0x100  # the program's place in every 8 KiB PRG bank
PRG_BANKS = 32   # of 8 KiB

UNLOCK = ["LDA #2", "STA $5102", "LDA #1", "STA $5103"]


def chr_by_kib(size, pixel=None):
    """CHR whose every KiB differs (the upper 256 KiB from the lower too), or
    with `pixel(k)`, every pixel of 1 KiB bank k that value (0-3)."""
    if pixel is None:
        return bytes((((i >> 10) * 7) + ((i >> 18) * 0x35) + (i & 0xFF)) & 0xFF for i in range(size))
    out = bytearray()
    for k in range(size // KIB):
        p = pixel(k)
        row = bytes([0xFF if p & 1 else 0] * 8 + [0xFF if p & 2 else 0] * 8)
        out += row * 64
    return bytes(out)


def cartridge(source, *, chr=None, ram_shift=None, battery=False, vertical=False):
    """`source` at $E100 of every 8 KiB PRG bank, with the vectors, so that no
    bank switch pulls it away; 256 KiB of PRG and 512 KiB of CHR unless
    `chr` says; an NES 2.0 header announcing 64 << `ram_shift` bytes of
    PRG-RAM when given."""
    code, labels = assemble(source, 0xE000 + CODE_AT)
    prg = bytearray(blob(PRG_BANKS * 8 * KIB, 3))
    for bank in range(0, len(prg), 0x2000):
        prg[bank + CODE_AT:bank + CODE_AT + len(code)] = code
        for vector, label in ((0x1FFA, "nmi"), (0x1FFC, "reset"), (0x1FFE, "irq")):
            prg[bank + vector:bank + vector + 2] = labels[label].to_bytes(2, "little")
    chr = chr_by_kib(512 * KIB) if chr is None else chr
    nes2 = None if ram_shift is None else bytes([0, 0, ram_shift, 0, 0, 0, 0, 0])
    return ines(bytes(prg), chr, mapper=5, battery=battery, vertical=vertical, nes2=nes2), bytes(prg), chr


# --- PRG -------------------------------------------------------------------------------

def prg_windows(mode, regs):
    """What $8000, $A000, $C000 and $E000 show, as documented: ("rom", 8 KiB
    bank) or ("ram", bank)."""
    def window(value, part, span):
        bank = ((value & 0x7F) & ~(span - 1)) | part
        return ("rom", bank) if value & 0x80 else ("ram", bank & 7)
    last = regs[0x5117]
    if mode == 0:
        return [("rom", (last & 0x7C) + i) for i in range(4)]
    if mode == 1:
        return [window(regs[0x5115], 0, 2), window(regs[0x5115], 1, 2),
                ("rom", (last & 0x7E)), ("rom", (last & 0x7E) | 1)]
    if mode == 2:
        return [window(regs[0x5115], 0, 2), window(regs[0x5115], 1, 2), window(regs[0x5116], 0, 1),
                ("rom", last & 0x7F)]
    return [window(regs[0x5114], 0, 1), window(regs[0x5115], 0, 1), window(regs[0x5116], 0, 1),
            ("rom", last & 0x7F)]


PRG_REGISTERS = {0: [0x5117], 1: [0x5115, 0x5117], 2: [0x5115, 0x5116, 0x5117], 3: [0x5114, 0x5115, 0x5116, 0x5117]}


@pytest.mark.parametrize("mode", [0, 1, 2, 3])
def test_prg_windows_follow_every_register_of_each_mode(make_nes, mode):
    """Each register of the mode through ROM banks 0-63 (wrapping over the
    32 banks there are); after each write the first byte of all four windows
    goes to PRG-RAM at $6000. 600 frames run, the results stay."""
    body = UNLOCK + [f"LDA #{mode}", "STA $5100", "LDA #$FF", "STA $5114", "STA $5115", "STA $5116", "STA $5117"]
    for k, register in enumerate(PRG_REGISTERS[mode]):
        body += ["LDX #0", f"s{k}: TXA", "ORA #$80", f"STA ${register:04X}"]
        for w, window in enumerate((0x8000, 0xA000, 0xC000, 0xE000)):
            body += [f"LDA ${window:04X}", f"STA ${0x6000 + 256 * k + 64 * w:04X},X"]
        body += ["INX", "CPX #64", f"BNE s{k}"]
    image, prg, _ = cartridge(program(body))
    nes = run(make_nes, image, 600)
    regs = {0x5114: 0xFF, 0x5115: 0xFF, 0x5116: 0xFF, 0x5117: 0xFF}
    ram = nes.cpuMem()
    wrong = {}
    for k, register in enumerate(PRG_REGISTERS[mode]):
        for x in range(64):
            regs[register] = x | 0x80
            for w, (kind, bank) in enumerate(prg_windows(mode, regs)):
                assert kind == "rom"
                at = 0x6000 + 256 * k + 64 * w + x
                if ram[at] != prg[(bank % PRG_BANKS) * 8 * KIB]:
                    wrong[hex(at)] = (ram[at], prg[(bank % PRG_BANKS) * 8 * KIB])
    assert not wrong
    assert t.rom(nes).mapper.prgMode == mode


# PRG-RAM as the NES 2.0 header announces it (64 << shift bytes), and
# 64 KiB for an iNES 1.0 header.
RAM_SIZES = [(None, 8), (10, 8), (9, 4), (8, 2), (7, 1)]


@pytest.mark.parametrize("shift, banks", RAM_SIZES)
def test_prg_ram_banks_show_in_every_window_that_can_hold_ram(make_nes, shift, banks):
    body = UNLOCK + ["LDA #3", "STA $5100"]
    for b in range(8):
        body += [f"LDA #{b}", "STA $5113", f"LDA #${b * 17 + 1:02X}", "STA $6000", "STA $7FFF"]
    for b in range(8):  # each bank at $8000 (mode 3, bit 7 clear)
        body += [f"LDA #{b}", "STA $5114", "LDA $8000", f"STA ${0x300 + b:04X}", "LDA $9FFF",
                 f"STA ${0x308 + b:04X}"]
    body += [
        # One bank in two windows: a write through $A000 shows at $6000.
        "LDA #5", "STA $5115", "STA $5113", "LDA #$EE", "STA $A010", "LDA $6010", "STA $0310",
        # Mode 1: $5115 a 16 KiB RAM bank (bit 0 ignored) at $8000-$BFFF.
        "LDA #1", "STA $5100", "LDA #3", "STA $5115", "LDA $8000", "STA $0311", "LDA $A000", "STA $0312",
        # Mode 2: $5116 an 8 KiB RAM bank at $C000.
        "LDA #2", "STA $5100", "LDA #4", "STA $5116", "LDA $C000", "STA $0313",
        # $E000 is ROM with bit 7 clear as well.
        "LDA #3", "STA $5100", "LDA #$05", "STA $5117", "LDA $E000", "STA $0314",
    ]
    image, prg, _ = cartridge(program(body), ram_shift=shift)
    nes = run(make_nes, image, 3)
    ram = nes.cpuMem()

    def written(b):  # the last value written into the bank that bank number b reaches
        return max(w for w in range(8) if w % banks == b % banks) * 17 + 1

    expected = [written(b) for b in range(8)] * 2
    assert list(ram[0x300:0x310]) == expected
    assert ram[0x310] == 0xEE
    assert (ram[0x311], ram[0x312]) == (written(2), written(3))
    assert ram[0x313] == written(4)
    assert ram[0x314] == prg[5 * 8 * KIB]


# ($5102, $5103): writes need 2 and 1 in their low two bits.
PROTECTS = [(2, 1, True), (0x42, 0xFD, True), (0, 0, False), (2, 0, False), (1, 1, False), (3, 1, False),
            (2, 2, False), (1, 2, False)]


@pytest.mark.parametrize("p1, p2, writable", PROTECTS)
def test_prg_ram_protect_needs_both_registers(make_nes, p1, p2, writable):
    body = UNLOCK + ["LDA #3", "STA $5100", "LDA #1", "STA $5114", "LDA #$11", "STA $6000", "LDA #$22",
                     "STA $8000", f"LDA #${p1:02X}", "STA $5102", f"LDA #${p2:02X}", "STA $5103",
                     "LDA #$99", "STA $6000", "STA $8000", "LDA $6000", "STA $0300", "LDA $8000", "STA $0301"]
    image, _, _ = cartridge(program(body))
    nes = run(make_nes, image, 2)
    assert (nes.cpuMem()[0x300], nes.cpuMem()[0x301]) == ((0x99, 0x99) if writable else (0x11, 0x22))


def test_writes_to_rom_windows_change_nothing(make_nes):
    body = UNLOCK + ["LDA #3", "STA $5100", "LDA #$83", "STA $5114", "LDA #$77", "STA $8000", "STA $E000",
                     "LDA $8000", "STA $0300", "LDA $E000", "STA $0301"]
    image, prg, _ = cartridge(program(body))
    nes = run(make_nes, image, 2)
    assert (nes.cpuMem()[0x300], nes.cpuMem()[0x301]) == (prg[3 * 8 * KIB], prg[31 * 8 * KIB])


def test_battery_keeps_ram_bank_0_across_power_cycles(make_nes, workdir):
    body = UNLOCK + ["LDX #0", "w: TXA", "EOR #$A5", "STA $6000,X", "STA $7F00,X", "INX", "BNE w"]
    image, _, _ = cartridge(program(body), battery=True)
    nes = run(make_nes, image, 2)
    assert t.storeBatteryStores(nes) == 0
    saved = bytes(x ^ 0xA5 for x in range(256))
    assert (workdir / "ram").read_bytes()[:256] == saved
    # A second console reads bank 0 through the $8000 window too.
    reader = ["LDA #3", "STA $5100", "LDA #0", "STA $5114", "LDX #0", "r: LDA $8000,X", "STA $0300,X", "INX",
              "BNE r"]
    image2, _, _ = cartridge(program(reader), battery=True)
    again = run(make_nes, image2, 2)
    assert bytes(again.cpuMem()[0x6000:0x6100]) == saved == bytes(again.cpuMem()[0x300:0x400])
    assert bytes(again.cpuMem()[0x7F00:0x8000]) == saved


def test_battery_file_holds_ram_bank_0_whatever_6000_shows(make_nes, workdir):
    """Bank 0 is what the next power-on reads back to bank 0: the file holds
    it even with bank 3 at $6000 when it is written."""
    body = UNLOCK + ["LDX #0", "w: TXA", "STA $6000,X", "INX", "BNE w",
                     "LDA #3", "STA $5113", "LDA #$EE", "LDX #0", "v: STA $6000,X", "INX", "BNE v"]
    image, _, _ = cartridge(program(body), battery=True)
    nes = run(make_nes, image, 2)
    assert bytes(nes.cpuMem()[0x6000:0x6100]) == bytes([0xEE] * 256)  # bank 3 at $6000
    assert t.storeBatteryStores(nes) == 0
    assert (workdir / "ram").read_bytes()[:256] == bytes(range(256))


# --- CHR -------------------------------------------------------------------------------

def chr_windows(mode, register):
    """Where register $5120 + `register` puts its bank, in KiB of pattern
    memory, and the bank's size: the sprite set over all 8 KiB, the
    background set's 4 KiB repeated at $1000."""
    size = 8 >> mode
    if register < 8:
        return [register - (size - 1)], size
    if mode == 0:
        return [0], 8
    start = (register - 8) - (size - 1)
    return [start, start + 4], size


CHR_REGISTERS = {0: [7, 11], 1: [3, 7, 11], 2: [1, 3, 5, 7, 9, 11], 3: list(range(12))}


@pytest.mark.parametrize("mode", [0, 1, 2, 3])
def test_chr_banks_of_both_sets_in_each_mode(make_nes, mode):
    """Each register the mode uses through 0-255, and in 1 KiB mode three of
    them again with $5130 set: a PPUDATA read of the first KiB of each place
    the bank shows, and of its last KiB, to PRG-RAM (the pattern memory
    shows the set written last). 60 frames run, the results stay."""
    passes = [(r, 0) for r in CHR_REGISTERS[mode]] + ([(0, 1), (8, 1), (5, 3)] if mode == 3 else [])
    body = UNLOCK + [f"LDA #{mode}", "STA $5101"]
    places = []
    at = 0x6000
    for k, (register, upper) in enumerate(passes):
        starts, size = chr_windows(mode, register)
        # (KiB into the bank, byte in that KiB) at each place the bank shows
        probes = [(s, 0, 0x155) for s in starts] + ([(starts[0], size - 1, 0x2AA)] if size > 1 else [])
        body += [f"LDA #{upper}", "STA $5130", "LDX #0", f"c{k}: STX ${0x5120 + register:04X}"]
        for start, kib, byte in probes:
            body += read_ppu((start + kib) * KIB + byte) + [f"STA ${at:04X},X"]
            places.append((at, upper, kib, byte))
            at += 256
        body += ["INX", f"BNE c{k}"]
    assert at <= 0x8000
    image, _, chr = cartridge(program(body))
    nes = run(make_nes, image, 60)
    ram = nes.cpuMem()
    size = 8 >> mode
    wrong = {}
    for at, upper, kib, byte in places:
        for x in range(256):
            expected = chr[(((x | upper << 8) * size + kib) * KIB) % len(chr) + byte]
            if ram[at + x] != expected:
                wrong[(hex(at), x)] = (ram[at + x], expected)
    assert not wrong


PALETTE = [0x0F, 0x16, 0x1A, 0x12, 0x0F, 0x05, 0x06, 0x07, 0x0F, 0x08, 0x09, 0x0A, 0x0F, 0x0B, 0x0C, 0x1C,
           0x0F, 0x27, 0x2C, 0x30, 0x0F, 0x21, 0x22, 0x23, 0x0F, 0x24, 0x25, 0x26, 0x0F, 0x28, 0x29, 0x2B]

SCENE = ["vb1: BIT $2002", "BPL vb1", "vb2: BIT $2002", "BPL vb2",
         "LDA #$3F", "STA $2006", "LDA #0", "STA $2006", "LDX #0",
         "pal: LDA palette,X", "STA $2007", "INX", "CPX #32", "BNE pal",
         "LDX #0", "LDA #$FF", "hide: STA $0200,X", "INX", "BNE hide",
         "LDA #100", "STA $0200", "LDA #0", "STA $0201", "STA $0202", "LDA #100", "STA $0203",
         "LDA #0", "STA $2003", "LDA #2", "STA $4014", "LDA #0", "STA $2005", "STA $2005"]
PALETTE_DATA = ["palette:", ".byte " + ",".join(str(b) for b in PALETTE)]


def colour(nes, palette_byte):
    return tuple(nes.colorLookup()[palette_byte])


# (PPUCTRL, the set written last, the sprite's pixel value, the background's)
SPRITE_SETS = [(0x20, "sprite", 3, 1), (0x20, "background", 3, 1), (0x00, "background", 1, 1),
               (0x00, "sprite", 3, 3)]


@pytest.mark.parametrize("ctrl, last, sprite_pixel, bg_pixel", SPRITE_SETS)
def test_8x16_sprites_take_the_sprite_set_while_the_background_takes_its_own(make_nes, ctrl, last, sprite_pixel,
                                                                             bg_pixel):
    """1 KiB bank k has every pixel k & 3; the sprite set shows bank 3, the
    background set bank 1. One sprite at (100, 101): 8x16 sprites draw
    from the sprite set whichever was written last; 8x8 sprites and the
    background share the set written last. The literal models agree."""
    sprite_writes = ["LDA #3", *[f"STA ${0x5120 + r:04X}" for r in range(8)]]
    bg_writes = ["LDA #1", *[f"STA ${0x5128 + r:04X}" for r in range(4)]]
    order = bg_writes + sprite_writes if last == "sprite" else sprite_writes + bg_writes
    body = ["LDA #3", "STA $5101"] + order + SCENE + [f"LDA #${ctrl:02X}", "STA $2000", "LDA #$1E", "STA $2001"]
    image, _, _ = cartridge(program(body, after=PALETTE_DATA), chr=chr_by_kib(64 * KIB, lambda k: k & 3))
    nes = run(make_nes, image, 4)
    img = nes.getImg()
    tall = 16 if ctrl & 0x20 else 8
    assert tuple(img[101, 100]) == colour(nes, PALETTE[0x10 + sprite_pixel])
    assert tuple(img[100 + tall, 107]) == colour(nes, PALETTE[0x10 + sprite_pixel])
    assert tuple(img[101 + tall, 100]) == colour(nes, PALETTE[bg_pixel])
    assert tuple(img[50, 50]) == colour(nes, PALETTE[bg_pixel])
    fast, literal = make_nes(image, "fast.nes"), make_nes(image, "literal.nes")
    assert t.differentialFrames(fast, literal, 4) == (4, "")


# --- Nametables, ExRAM, fill -------------------------------------------------------------

FILL_TILE = 0x5E


def probe_expected(mapping, exram_mode):
    """The probe's bytes: CIRAM A and B (0, 1) and ExRAM (2, in modes 0-1)
    keep what is written; ExRAM in modes 2-3 reads 0; the fill page (3)
    reads the fill tile and takes no write."""
    pages, out = {}, []
    sources = [(mapping >> (2 * q)) & 3 for q in range(4)]
    for n in range(4):
        if sources[n] < 2 or (sources[n] == 2 and exram_mode < 2):
            pages[sources[n]] = 0xA0 + n
        for m in range(4):
            s = sources[m]
            out.append(FILL_TILE if s == 3 else 0 if s == 2 and exram_mode >= 2 else pages.get(s, 0))
    return bytes(out)


@pytest.mark.parametrize("exram_mode", [0, 2])
@pytest.mark.parametrize("mapping", [0x44, 0x50, 0x00, 0x55, 0xE4, 0x1B, 0xA8, 0x3A, 0xFF, 0x9C])
def test_each_quarter_shows_its_own_source(make_nes, mapping, exram_mode):
    body = [f"LDA #{exram_mode}", "STA $5104", f"LDA #${FILL_TILE:02X}", "STA $5106", "LDA #2", "STA $5107",
            f"LDA #${mapping:02X}", "STA $5105"] + nametables_named()
    image, _, _ = cartridge(program(body))
    nes = run(make_nes, image, 2)
    assert bytes(nes.cpuMem()[0x10:0x20]) == probe_expected(mapping, exram_mode)
    assert t.rom(nes).mapper.nametables == mapping


@pytest.mark.parametrize("vertical, pages", [(True, (0, 1, 0, 1)), (False, (0, 0, 1, 1))])
def test_header_mirroring_until_the_first_write(make_nes, vertical, pages):
    image, _, _ = cartridge(program(nametables_named()), vertical=vertical)
    nes = run(make_nes, image, 2)
    mapping = sum(p << (2 * q) for q, p in enumerate(pages))
    assert bytes(nes.cpuMem()[0x10:0x20]) == probe_expected(mapping, 0)


def test_fill_mode_shows_the_tile_and_colour_everywhere_and_takes_no_write(make_nes):
    body = ["LDA #$FF", "STA $5105", "LDA #$5E", "STA $5106", "LDA #2", "STA $5107",
            *read_ppu(0x2005), "STA $10", *read_ppu(0x2FBF), "STA $11", *read_ppu(0x23C5), "STA $12",
            *read_ppu(0x2FFF), "STA $13",
            "LDA #$20", "STA $2006", "LDA #$05", "STA $2006", "LDA #$33", "STA $2007",
            *read_ppu(0x2005), "STA $14",
            "LDA #$C3", "STA $5106", "LDA #1", "STA $5107", *read_ppu(0x2405), "STA $15", *read_ppu(0x27C0),
            "STA $16"]
    image, _, _ = cartridge(program(body))
    nes = run(make_nes, image, 2)
    assert list(nes.cpuMem()[0x10:0x17]) == [0x5E, 0x5E, 0xAA, 0xAA, 0x5E, 0xC3, 0x55]


def test_exram_modes_from_the_cpu_and_the_ppu(make_nes):
    """Mode 2: CPU RAM, and a quarter showing ExRAM reads 0. Mode 3: read
    only. Mode 0: a CPU write shows in the nametable, a PPUDATA write in
    ExRAM."""
    body = ["LDA #$02", "STA $5105",  # quarter 0 from ExRAM
            "LDA #2", "STA $5104", "LDA #$42", "STA $5C10", "STA $5FFF", "LDA $5C10", "STA $10", "LDA $5FFF",
            "STA $11", *read_ppu(0x2010), "STA $12",
            "LDA #3", "STA $5104", "LDA #$99", "STA $5C10", "LDA $5C10", "STA $13",
            "LDA #0", "STA $5104", *read_ppu(0x2010), "STA $14", "LDA #$37", "STA $5C11", *read_ppu(0x2011),
            "STA $15", "LDA #$20", "STA $2006", "LDA #$12", "STA $2006", "LDA #$6B", "STA $2007",
            "LDA #2", "STA $5104", "LDA $5C12", "STA $16"]
    image, _, _ = cartridge(program(body))
    nes = run(make_nes, image, 2)
    assert list(nes.cpuMem()[0x10:0x17]) == [0x42, 0x42, 0x00, 0x42, 0x42, 0x37, 0x6B]


def test_extended_attributes_pick_a_4k_bank_and_palette_per_tile(make_nes):
    """ExRAM mode 1: each tile's ExRAM byte picks its 4 KiB CHR bank (every
    pixel of 4 KiB bank j is j & 3) and palette. Column c of every row gets
    bank c and palette c >> 2 (the bank's bits 0-5, wrapping over the
    sixteen 4 KiB banks there are). The literal models agree."""
    exram = [(c & 0x3F) | ((c >> 2) & 3) << 6 for c in range(32)]
    body = ["LDA #1", "STA $5104", "LDX #0", "ex: TXA", "AND #$1F", "TAY", "LDA extable,Y", "STA $5C00,X",
            "STA $5D00,X", "STA $5E00,X", "STA $5F00,X", "INX", "BNE ex",
            # tile numbers that differ: the bank, not the tile, sets the pixels
            "LDA #$20", "STA $2006", "LDA #0", "STA $2006", "LDX #0", "nt: STX $2007", "INX", "BNE nt"]
    body += SCENE + ["LDA #$08", "STA $2001"]
    data = PALETTE_DATA + ["extable:", ".byte " + ",".join(str(b) for b in exram)]
    image, _, _ = cartridge(program(body, after=data), chr=chr_by_kib(64 * KIB, lambda k: (k >> 2) & 3))
    nes = run(make_nes, image, 6)
    img = nes.getImg()
    for c in range(32):
        pixel, palette = (c % 16) & 3, (c >> 2) & 3
        expected = colour(nes, PALETTE[palette * 4 + pixel] if pixel else PALETTE[0])
        for y in (0, 77, 239):
            assert tuple(img[y, 8 * c + 3]) == expected, (c, y)
    fast, literal = make_nes(image, "fast.nes"), make_nes(image, "literal.nes")
    assert t.differentialFrames(fast, literal, 6) == (6, "")


@pytest.mark.parametrize("control, scroll", [(0x88, 0), (0x88, 64), (0xD8, 0), (0xD8, 200), (0x80, 0),
                                             (0x08, 0)])
def test_vertical_split_draws_its_side_from_exram(make_nes, control, scroll):
    """4 KiB CHR bank j has every pixel j & 3: the background shows bank 1,
    the split bank 2. ExRAM as the split's nametable has palette 0 on its
    rows 0-15 and 3 on rows 16-29. The split covers the columns left of
    $5200's tile (bit 6 clear) or from it on (set), its line y showing
    ExRAM's line (y + $5201) mod 240; bit 7 clear, no split. The literal
    models agree."""
    body = ["LDA #$FF", "LDX #$20", "at: STA $5FDF,X", "DEX", "BNE at",
            "LDA #1", "STA $5101", "STA $512B", "LDA #2", "STA $5202", f"LDA #{scroll}", "STA $5201",
            f"LDA #${control:02X}", "STA $5200"] + SCENE + ["LDA #$0A", "STA $2001"]
    image, _, _ = cartridge(program(body, after=PALETTE_DATA), chr=chr_by_kib(64 * KIB, lambda k: (k >> 2) & 3))
    nes = run(make_nes, image, 6)
    img = nes.getImg()
    edge = control & 0x1F
    for c in range(32):
        split = control & 0x80 and (c >= edge if control & 0x40 else c < edge)
        for y in (0, 63, 64, 127, 128, 175, 176, 239):
            palette = 3 if (y + scroll) % 240 >= 128 else 0
            expected = colour(nes, PALETTE[palette * 4 + 2] if split else PALETTE[1])
            assert tuple(img[y, 8 * c + 3]) == expected, (c, y)
    fast, literal = make_nes(image, "fast.nes"), make_nes(image, "literal.nes")
    assert t.differentialFrames(fast, literal, 4) == (4, "")


# --- Multiplier --------------------------------------------------------------------------

@pytest.mark.parametrize("a, b", [(0, 0), (1, 1), (255, 255), (3, 200), (200, 3), (16, 16), (0x7F, 0x81)])
def test_multiplier(make_nes, a, b):
    body = [f"LDA #{a}", "STA $5205", f"LDA #{b}", "STA $5206", "LDA $5205", "STA $10", "LDA $5206", "STA $11",
            f"LDA #{b}", "STA $5205", f"LDA #{a ^ 0x55}", "STA $5206", "LDA $5205", "STA $12", "LDA $5206",
            "STA $13"]
    image, _, _ = cartridge(program(body))
    nes = run(make_nes, image, 1)
    first, second = a * b, b * (a ^ 0x55)
    assert list(nes.cpuMem()[0x10:0x14]) == [first & 0xFF, first >> 8, second & 0xFF, second >> 8]


# --- IRQ ---------------------------------------------------------------------------------

def irq_program(compare, enable=0x80, extra=()):
    return program(["vb1: BIT $2002", "BPL vb1", "vb2: BIT $2002", "BPL vb2", f"LDA #{compare}", "STA $5203",
                    f"LDA #${enable:02X}", "STA $5204", "LDA #$1E", "STA $2001", *extra, "wait: JMP wait"])


@pytest.mark.parametrize("compare", [1, 2, 37, 100, 239])
def test_irq_flag_rises_at_the_start_of_the_compare_line(make_nes, compare):
    """Rendering turned on in vertical blank: in-frame is set at dot 1 of
    line 0, the count goes up at dot 1 of each later line, and IRQ comes
    at dot 1 of line `compare`: frame start + 341 x compare + 1 dots."""
    nes = make_nes(cartridge(irq_program(compare))[0])
    cpu, ppu, board = t.cpu(nes), t.ppu(nes), t.rom(nes).mapper
    while not (board.irqEnabled and ppu.scanline == 250):
        t.step(nes)
    frame_start = ppu.totalCycles - (250 * 341 + ppu.cycle) + 262 * 341
    before = ppu.totalCycles
    while not cpu.irqPending:
        before = ppu.totalCycles
        t.step(nes)
    due = frame_start + 341 * compare + 1
    assert before < due <= ppu.totalCycles
    assert board.irqPending and board.inFrame and board.scanline == compare
    assert cpu.busRead(0x5204) == 0xC0
    assert cpu.busRead(0x5204) == 0x40 and not board.irqPending  # the read acknowledged it


@pytest.mark.parametrize("compare", [0, 240, 255])
def test_no_line_reaches_compare_values_0_and_240_up(make_nes, compare):
    nes = make_nes(cartridge(irq_program(compare))[0])
    for _ in range(4):
        nes.runFrame()
        assert not t.cpu(nes).irqPending and not t.rom(nes).mapper.irqPending


def test_in_frame_flag_follows_the_rendered_lines(make_nes):
    nes = make_nes(cartridge(irq_program(0))[0])
    ppu, board = t.ppu(nes), t.rom(nes).mapper
    nes.runFrame()
    nes.runFrame()
    seen = set()
    for _ in range(12000):
        t.step(nes)
        seen.add((ppu.scanline < 240 and not (ppu.scanline == 0 and ppu.cycle <= 1), bool(board.inFrame)))
    # In-frame exactly on the drawn lines, past dot 1 of line 0 to dot 1 of line 240.
    assert seen <= {(True, True), (False, False), (False, True)} and (True, True) in seen
    assert (False, False) in seen


def test_rendering_off_drops_in_frame_and_stops_the_count(make_nes):
    extra = ["off: LDA $2002", "BMI off", "w1: LDA $5204", "AND #$40", "BEQ w1", "LDA #0", "STA $2001",
             "LDA $5204", "STA $10"]
    nes = make_nes(cartridge(irq_program(100, extra=extra))[0])
    for _ in range(4):
        nes.runFrame()
    assert nes.cpuMem()[0x10] == 0x00
    assert not t.rom(nes).mapper.inFrame and not t.cpu(nes).irqPending


def test_irq_handler_acknowledging_by_reading_the_status_gets_one_a_frame(make_nes):
    source = program(["vb1: BIT $2002", "BPL vb1", "LDA #120", "STA $5203", "LDA #$80", "STA $5204", "LDA #$1E",
                      "STA $2001", "CLI", "wait: JMP wait"],
                     irq=["PHA", "LDA $5204", "STA $11", "INC $10", "PLA", "RTI"])
    nes = run(make_nes, cartridge(source)[0], 10)
    assert nes.cpuMem()[0x10] in (9, 10)
    assert nes.cpuMem()[0x11] == 0xC0  # pending and in frame, as the handler read it
    assert not t.rom(nes).mapper.irqPending


def test_disabled_irq_raises_the_flag_without_the_line(make_nes):
    nes = make_nes(cartridge(irq_program(50, enable=0x00))[0])
    nes.runFrame()
    nes.runFrame()
    board = t.rom(nes).mapper
    for _ in range(30000):
        t.step(nes)
        assert not t.cpu(nes).irqPending
    assert board.irqPending


# --- Snapshots, slot files, the literal models -------------------------------------------

def test_snapshot_mid_frame_replays_the_same_frames(make_nes):
    from busy_cartridge import cartridge as busy
    expected, got = replay_after_restore(make_nes, busy(5), after_steps(9, 3000), frames=30)
    assert got == expected


def test_slot_round_trip_brings_back_memory_banks_and_registers(make_nes, workdir):
    from busy_cartridge import cartridge as busy
    nes = make_nes(busy(5))
    # The sound chip's cycle is not kept in a slot: it goes on from the CPU's.
    saved, loaded = slot_round_trip(nes, workdir, leave_out={"mmc5.soundCycle"}, scramble_mirroring=False)
    assert loaded == saved
    assert t.rom(nes).mapper.soundCycle == t.cpu(nes).cycles % 2**32


def test_busy_cartridge_agrees_with_the_literal_models(make_nes):
    from busy_cartridge import cartridge as busy
    fast, literal = make_nes(busy(5), "fast.nes"), make_nes(busy(5), "literal.nes")
    assert t.differentialFrames(fast, literal, 16) == (16, "")
    assert fast.cpuMem()[0x22] >= 10  # IRQs were taken
