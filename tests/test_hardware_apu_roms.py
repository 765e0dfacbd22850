"""The shared APU test ROMs on the hardware model: blargg's apu_test (the
single ROMs and the multi-ROM), blargg_apu_2005.07.30, apu_reset (which
asks for the reset button) and the PAL frame counter tests on a PAL console.
Each ROM passes, or fails as pinned below with the reason."""
import pytest

import quarnel
from roms import check_outcome, quiet, rom_path, run_rom

# path: (protocol, frame limit, region, reason it is expected to fail or None)
ROMS = {
    "apu/apu_test/apu_test.nes": ("6000", 600, None, None),
    "apu/apu_test/rom_singles/1-len_ctr.nes": ("6000", 300, None, None),
    "apu/apu_test/rom_singles/2-len_table.nes": ("6000", 300, None, None),
    "apu/apu_test/rom_singles/3-irq_flag.nes": ("6000", 300, None, None),
    "apu/apu_test/rom_singles/4-jitter.nes": ("6000", 300, None, None),
    "apu/apu_test/rom_singles/5-len_timing.nes": ("6000", 300, None, None),
    "apu/apu_test/rom_singles/6-irq_flag_timing.nes": ("6000", 300, None, None),
    "apu/apu_test/rom_singles/7-dmc_basics.nes": ("6000", 300, None, None),
    "apu/apu_test/rom_singles/8-dmc_rates.nes": ("6000", 300, None, None),
    "apu/blargg_apu_2005.07.30/01.len_ctr.nes": ("F0", 300, None, None),
    "apu/blargg_apu_2005.07.30/02.len_table.nes": ("F0", 300, None, None),
    "apu/blargg_apu_2005.07.30/03.irq_flag.nes": ("F0", 300, None, None),
    "apu/blargg_apu_2005.07.30/04.clock_jitter.nes": ("F0", 300, None, None),
    "apu/blargg_apu_2005.07.30/05.len_timing_mode0.nes": ("F0", 300, None, None),
    "apu/blargg_apu_2005.07.30/06.len_timing_mode1.nes": ("F0", 300, None, None),
    "apu/blargg_apu_2005.07.30/07.irq_flag_timing.nes": ("F0", 300, None, None),
    "apu/blargg_apu_2005.07.30/08.irq_timing.nes": ("F0", 300, None, None),
    "apu/blargg_apu_2005.07.30/09.reset_timing.nes": ("F0", 300, None, None),
    "apu/blargg_apu_2005.07.30/10.len_halt_timing.nes": ("F0", 300, None, None),
    "apu/blargg_apu_2005.07.30/11.len_reload_timing.nes": ("F0", 300, None, None),
    "apu/apu_reset/4015_cleared.nes": ("reset", 600, None, None),
    "apu/apu_reset/4017_timing.nes": ("reset", 600, None, None),
    "apu/apu_reset/4017_written.nes": ("reset", 600, None, None),
    "apu/apu_reset/irq_flag_cleared.nes": ("reset", 600, None, None),
    "apu/apu_reset/len_ctrs_enabled.nes": ("reset", 600, None, None),
    "apu/apu_reset/works_immediately.nes": ("reset", 600, None, None),
    "apu/pal_apu_tests/01.len_ctr.nes": ("F8", 300, "pal", None),
    "apu/pal_apu_tests/02.len_table.nes": ("F8", 300, "pal", None),
    "apu/pal_apu_tests/03.irq_flag.nes": ("F8", 300, "pal", None),
    "apu/pal_apu_tests/04.clock_jitter.nes": ("F8", 300, "pal", None),
    "apu/pal_apu_tests/05.len_timing_mode0.nes": ("F8", 300, "pal", None),
    "apu/pal_apu_tests/06.len_timing_mode1.nes": ("F8", 300, "pal", None),
    "apu/pal_apu_tests/07.irq_flag_timing.nes": ("F8", 300, "pal", None),
    "apu/pal_apu_tests/08.irq_timing.nes": ("F8", 300, "pal", None),
    "apu/pal_apu_tests/10.len_halt_timing.nes": ("F8", 300, "pal", None),
    "apu/pal_apu_tests/11.len_reload_timing.nes": ("F8", 300, "pal", None),
    "apu/sprdma_and_dmc_dma/sprdma_and_dmc_dma.nes": ("6000", 300, None, None),
    "apu/sprdma_and_dmc_dma/sprdma_and_dmc_dma_512.nes": ("6000", 300, None, None),
}

# How each expected failure fails: (status, text) for the $6000 protocol,
# the result code for zero page.
FINGERPRINTS = {}


@pytest.mark.parametrize("path", list(ROMS))
def test_apu_rom_on_the_hardware_model(workdir, path):
    protocol, limit, region, expected_failure = ROMS[path]
    nes = quiet(lambda: quarnel.NES(str(rom_path(path)), accuracy="hardware", region=region))
    # apu_reset asks for the button with $81: pressed 10 frames later.
    passed, outcome = run_rom(nes, protocol, limit, reset_delay=10)
    check_outcome(passed, outcome, expected_failure, FINGERPRINTS.get(path))


def test_every_expected_failure_has_a_fingerprint():
    assert {path for path, (*_, reason) in ROMS.items() if reason} == set(FINGERPRINTS)
