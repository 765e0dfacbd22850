"""The PPU and MMC3 test ROMs of the shared collection, run in the hardware
model. Until the hardware CPU times every bus cycle, the CPU is the
standard interpreter and sees the PPU where each instruction began: the
ROMs that time reads and writes to the dot fail, each with its pinned
outcome, so a change in how it fails is seen."""
import zlib

import pytest

import quarnel
from roms import check_outcome, quiet, rom_path, run_rom

CPU_TIMING = "times its register accesses to the dot: needs the hardware CPU's bus-cycle timing"

# path: (how it reports, frame limit, why it is expected to fail or None)
SUITES = {
    "ppu/ppu_vbl_nmi/ppu_vbl_nmi.nes": ("6000", 3000, None),
    "ppu/ppu_vbl_nmi/rom_singles/01-vbl_basics.nes": ("6000", 600, None),
    "ppu/ppu_vbl_nmi/rom_singles/02-vbl_set_time.nes": ("6000", 600, None),
    "ppu/ppu_vbl_nmi/rom_singles/03-vbl_clear_time.nes": ("6000", 600, None),
    "ppu/ppu_vbl_nmi/rom_singles/04-nmi_control.nes": ("6000", 600, None),
    "ppu/ppu_vbl_nmi/rom_singles/05-nmi_timing.nes": ("6000", 600, None),
    "ppu/ppu_vbl_nmi/rom_singles/06-suppression.nes": ("6000", 600, None),
    "ppu/ppu_vbl_nmi/rom_singles/07-nmi_on_timing.nes": ("6000", 600, None),
    "ppu/ppu_vbl_nmi/rom_singles/08-nmi_off_timing.nes": ("6000", 600, None),
    "ppu/ppu_vbl_nmi/rom_singles/09-even_odd_frames.nes": ("6000", 600, None),
    "ppu/ppu_vbl_nmi/rom_singles/10-even_odd_timing.nes": ("6000", 600, None),
    "ppu/vbl_nmi_timing/1.frame_basics.nes": ("F8", 900, None),
    "ppu/vbl_nmi_timing/2.vbl_timing.nes": ("F8", 900, None),
    "ppu/vbl_nmi_timing/3.even_odd_frames.nes": ("F8", 900, None),
    "ppu/vbl_nmi_timing/4.vbl_clear_timing.nes": ("F8", 900, None),
    "ppu/vbl_nmi_timing/5.nmi_suppression.nes": ("F8", 900, None),
    "ppu/vbl_nmi_timing/6.nmi_disable.nes": ("F8", 900, None),
    "ppu/vbl_nmi_timing/7.nmi_timing.nes": ("F8", 900, None),
    "ppu/sprite_hit_tests_2005.10.05/01.basics.nes": ("F8", 900, None),
    "ppu/sprite_hit_tests_2005.10.05/02.alignment.nes": ("F8", 900, None),
    "ppu/sprite_hit_tests_2005.10.05/03.corners.nes": ("F8", 900, None),
    "ppu/sprite_hit_tests_2005.10.05/04.flip.nes": ("F8", 900, None),
    "ppu/sprite_hit_tests_2005.10.05/05.left_clip.nes": ("F8", 900, None),
    "ppu/sprite_hit_tests_2005.10.05/06.right_edge.nes": ("F8", 900, None),
    "ppu/sprite_hit_tests_2005.10.05/07.screen_bottom.nes": ("F8", 900, None),
    "ppu/sprite_hit_tests_2005.10.05/08.double_height.nes": ("F8", 900, None),
    "ppu/sprite_hit_tests_2005.10.05/09.timing_basics.nes": ("F8", 900, None),
    "ppu/sprite_hit_tests_2005.10.05/10.timing_order.nes": ("F8", 900, None),
    "ppu/sprite_hit_tests_2005.10.05/11.edge_timing.nes": ("F8", 900, None),
    "ppu/sprite_overflow_tests/1.Basics.nes": ("F8", 900, None),
    "ppu/sprite_overflow_tests/2.Details.nes": ("F8", 900, None),
    "ppu/sprite_overflow_tests/3.Timing.nes": ("F8", 900, None),
    "ppu/sprite_overflow_tests/4.Obscure.nes": ("F8", 900, None),
    "ppu/sprite_overflow_tests/5.Emulator.nes": ("F8", 900, None),
    "ppu/blargg_ppu_tests_2005.09.15b/palette_ram.nes": ("F0", 900, None),
    "ppu/blargg_ppu_tests_2005.09.15b/power_up_palette.nes": ("F0", 900, None),
    "ppu/blargg_ppu_tests_2005.09.15b/sprite_ram.nes": ("F0", 900, None),
    "ppu/blargg_ppu_tests_2005.09.15b/vbl_clear_time.nes": ("F0", 900, None),
    "ppu/blargg_ppu_tests_2005.09.15b/vram_access.nes": ("F0", 900, None),
    "ppu/ppu_read_buffer/test_ppu_read_buffer.nes": ("6000", 3000, None),
    "ppu/oam_read/oam_read.nes": ("6000", 600, None),
    "ppu/oam_stress/oam_stress.nes": ("6000", 3000, None),
    "ppu/ppu_open_bus/ppu_open_bus.nes": ("6000", 600, None),
    "mapper/mmc3_test/1-clocking.nes": ("6000", 600, None),
    "mapper/mmc3_test/2-details.nes": ("6000", 600, None),
    "mapper/mmc3_test/3-A12_clocking.nes": ("6000", 600, None),
    "mapper/mmc3_test/4-scanline_timing.nes": ("6000", 600, None),
    "mapper/mmc3_test/5-MMC3.nes": ("6000", 600, None),
    "mapper/mmc3_test/6-MMC6.nes": (
        "6000", 600, "an MMC6 test on an iNES 1.0 header: runs as the MMC3B (see the NES 2.0 runs below)"),
    "mapper/mmc3_test_2/rom_singles/1-clocking.nes": ("6000", 600, None),
    "mapper/mmc3_test_2/rom_singles/2-details.nes": ("6000", 600, None),
    "mapper/mmc3_test_2/rom_singles/3-A12_clocking.nes": ("6000", 600, None),
    "mapper/mmc3_test_2/rom_singles/4-scanline_timing.nes": ("6000", 600, None),
    "mapper/mmc3_test_2/rom_singles/5-MMC3.nes": ("6000", 600, None),
    "mapper/mmc3_test_2/rom_singles/6-MMC3_alt.nes": (
        "6000", 600, "an MMC3A test on an iNES 1.0 header: runs as the MMC3B (see the NES 2.0 runs below)"),
    "mapper/mmc3_irq_tests/1.Clocking.nes": ("F8", 900, None),
    "mapper/mmc3_irq_tests/2.Details.nes": ("F8", 900, None),
    "mapper/mmc3_irq_tests/3.A12_clocking.nes": ("F8", 900, None),
    "mapper/mmc3_irq_tests/4.Scanline_timing.nes": ("F8", 900, None),
    "mapper/mmc3_irq_tests/5.MMC3_rev_A.nes": (
        "F8", 900, "an MMC3A test on an iNES 1.0 header: runs as the MMC3B (see the NES 2.0 runs below)"),
    "mapper/mmc3_irq_tests/6.MMC3_rev_B.nes": ("F8", 900, None),
}

# How each expected failure fails: the result code and a CRC-32 of the
# ROM's text (the $6000 ROMs), or the result byte.
FINGERPRINTS = {
    "mapper/mmc3_test/6-MMC6.nes": (3, 2231013942),
    "mapper/mmc3_test_2/rom_singles/6-MMC3_alt.nes": (2, 890164600),
    "mapper/mmc3_irq_tests/5.MMC3_rev_A.nes": 3,
}


def outcome(nes, protocol, limit):
    """(passed, fingerprint) of a finished run: the $6000 protocol's text
    pinned by its CRC."""
    passed, found = run_rom(nes, protocol, limit)
    if protocol == "6000":
        status, text = found
        found = None if status is None else (status, zlib.crc32(text.encode("latin-1")))
    return passed, found


@pytest.mark.parametrize("path", list(SUITES))
def test_rom(workdir, path):
    protocol, limit, expected_failure = SUITES[path]
    nes = quiet(lambda: quarnel.NES(str(rom_path(path)), accuracy="hardware"))
    passed, found = outcome(nes, protocol, limit)
    check_outcome(passed, found, expected_failure, FINGERPRINTS.get(path))


def test_every_expected_failure_has_a_fingerprint():
    assert {path for path, (_, _, reason) in SUITES.items() if reason} == set(FINGERPRINTS)


# The revision tests with the NES 2.0 submapper that names their chip:
# 4 the MMC3A, 1 the MMC6 (whose counter is the MMC3A's); 0 the MMC3B/C.
@pytest.mark.parametrize("path, protocol, submapper", [
    ("mapper/mmc3_test_2/rom_singles/6-MMC3_alt.nes", "6000", 4),
    ("mapper/mmc3_test/6-MMC6.nes", "6000", 1),
    ("mapper/mmc3_irq_tests/5.MMC3_rev_A.nes", "F8", 4),
    ("mapper/mmc3_test_2/rom_singles/5-MMC3.nes", "6000", 0),
])
def test_mmc3_revision_roms_under_their_submapper(workdir, path, protocol, submapper):
    image = bytearray(rom_path(path).read_bytes())
    image[7] = (image[7] & 0xF3) | 0x08  # NES 2.0
    image[8:16] = bytes([submapper << 4, 0, 0x07, 0, 0, 0, 0, 0])  # 8 KiB of PRG-RAM for the $6000 report
    patched = workdir / "revision.nes"
    patched.write_bytes(bytes(image))
    nes = quiet(lambda: quarnel.NES(str(patched), accuracy="hardware"))
    passed, found = outcome(nes, protocol, 900)
    assert passed, f"failed: {found}"
