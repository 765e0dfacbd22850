"""The shared APU test ROMs on the hardware model: blargg's apu_test (the
single ROMs and the multi-ROM), blargg_apu_2005.07.30, apu_reset (which
asks for the reset button) and the PAL frame counter tests on a PAL console.
Each ROM passes, or fails as pinned below with the reason."""
import pytest

import quarnel
from roms import rom_path
from test_rom_suites import SIGNATURE, quiet, run_6000, run_zero_page

# The ROMs that time the frame counter to the cycle: each still fails in the
# one way pinned below.
CPU_CYCLES = ("times the frame counter's flag and its length clocks to the CPU cycle of an access, and "
              "still finds them a cycle off on the hardware model; not traced yet")

# path: (protocol, frame limit, region, reason it is expected to fail or None)
ROMS = {
    "apu/apu_test/apu_test.nes": ("6000", 600, None, CPU_CYCLES),
    "apu/apu_test/rom_singles/1-len_ctr.nes": ("6000", 300, None, None),
    "apu/apu_test/rom_singles/2-len_table.nes": ("6000", 300, None, None),
    "apu/apu_test/rom_singles/3-irq_flag.nes": ("6000", 300, None, None),
    "apu/apu_test/rom_singles/4-jitter.nes": ("6000", 300, None, None),
    "apu/apu_test/rom_singles/5-len_timing.nes": ("6000", 300, None, None),
    "apu/apu_test/rom_singles/6-irq_flag_timing.nes": ("6000", 300, None, CPU_CYCLES),
    "apu/apu_test/rom_singles/7-dmc_basics.nes": ("6000", 300, None, None),
    "apu/apu_test/rom_singles/8-dmc_rates.nes": ("6000", 300, None, None),
    "apu/blargg_apu_2005.07.30/01.len_ctr.nes": ("F0", 300, None, None),
    "apu/blargg_apu_2005.07.30/02.len_table.nes": ("F0", 300, None, None),
    "apu/blargg_apu_2005.07.30/03.irq_flag.nes": ("F0", 300, None, None),
    "apu/blargg_apu_2005.07.30/04.clock_jitter.nes": ("F0", 300, None, None),
    "apu/blargg_apu_2005.07.30/05.len_timing_mode0.nes": ("F0", 300, None, None),
    "apu/blargg_apu_2005.07.30/06.len_timing_mode1.nes": ("F0", 300, None, None),
    "apu/blargg_apu_2005.07.30/07.irq_flag_timing.nes": ("F0", 300, None, CPU_CYCLES),
    "apu/blargg_apu_2005.07.30/08.irq_timing.nes": ("F0", 300, None, None),
    "apu/blargg_apu_2005.07.30/09.reset_timing.nes": ("F0", 300, None, None),
    "apu/blargg_apu_2005.07.30/10.len_halt_timing.nes": ("F0", 300, None, CPU_CYCLES),
    "apu/blargg_apu_2005.07.30/11.len_reload_timing.nes": ("F0", 300, None, CPU_CYCLES),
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
    "apu/pal_apu_tests/07.irq_flag_timing.nes": ("F8", 300, "pal", CPU_CYCLES),
    "apu/pal_apu_tests/08.irq_timing.nes": ("F8", 300, "pal", None),
    "apu/pal_apu_tests/10.len_halt_timing.nes": ("F8", 300, "pal", CPU_CYCLES),
    "apu/pal_apu_tests/11.len_reload_timing.nes": ("F8", 300, "pal", CPU_CYCLES),
    "apu/sprdma_and_dmc_dma/sprdma_and_dmc_dma.nes": ("6000", 300, None, None),
    "apu/sprdma_and_dmc_dma/sprdma_and_dmc_dma_512.nes": ("6000", 300, None, None),
}

# How each expected failure fails: (status, text) for the $6000 protocol,
# the result code for zero page.
FINGERPRINTS = {
    "apu/apu_test/apu_test.nes": (1, "Flag last set too late \n\n6-irq_flag_timing\n\nFailed #5\n\n"
                                     "While running test 6 of 8"),
    "apu/apu_test/rom_singles/6-irq_flag_timing.nes": (5, "Flag last set too late \n\n6-irq_flag_timing\n\n"
                                                          "Failed #5"),
    "apu/blargg_apu_2005.07.30/07.irq_flag_timing.nes": 5,
    "apu/blargg_apu_2005.07.30/10.len_halt_timing.nes": 3,
    "apu/blargg_apu_2005.07.30/11.len_reload_timing.nes": 3,
    "apu/pal_apu_tests/07.irq_flag_timing.nes": 5,
    "apu/pal_apu_tests/10.len_halt_timing.nes": 3,
    "apu/pal_apu_tests/11.len_reload_timing.nes": 3,
}


def run_with_reset(nes, limit):
    """The $6000 protocol, pressing reset 10 frames after the ROM starts
    asking for it ($81)."""
    memory = nes.cpuMem()
    asked_at, previous, resets = None, None, 0
    for frame in range(limit):
        nes.runFrame()
        status = memory[0x6000] if bytes(memory[0x6001:0x6004]) == SIGNATURE else None
        if status == 0x81 and previous != 0x81:
            asked_at = frame
        if status == 0x81 and asked_at is not None and frame - asked_at >= 10:
            nes.reset()
            resets += 1
            asked_at = None  # $6000 still says $81 until the program starts again
        elif status is not None and status < 0x80:
            text = bytes(memory[0x6004:0x7000]).split(b"\0")[0].decode("latin-1")
            return status, text, resets
        previous = status
    return None, f"no result within {limit} frames (status ${memory[0x6000]:02X})", resets


@pytest.mark.parametrize("path", list(ROMS))
def test_apu_rom_on_the_hardware_model(workdir, path):
    protocol, limit, region, expected_failure = ROMS[path]
    nes = quiet(lambda: quarnel.NES(str(rom_path(path)), accuracy="hardware", region=region))
    if protocol == "6000":
        status, text = quiet(lambda: run_6000(nes, limit))
        outcome, passed = (None if status is None else int(status), text.strip()), status == 0
    elif protocol == "reset":
        status, text, resets = quiet(lambda: run_with_reset(nes, limit))
        outcome, passed = (None if status is None else int(status), text.strip()), status == 0
        assert resets >= 1, f"the ROM never asked for the reset button: {outcome}"
    else:
        result = quiet(lambda: run_zero_page(nes, limit, 0xF8 if protocol == "F8" else 0xF0))
        outcome, passed = (None if result is None else int(result)), result == 1
    if not expected_failure:
        assert passed, f"failed: {outcome}"
        return
    assert not passed, "passes now: drop its expected failure"
    assert outcome == FINGERPRINTS[path], f"fails in a new way: {outcome!r}"
    pytest.xfail(expected_failure)


def test_every_expected_failure_has_a_fingerprint():
    assert {path for path, (*_, reason) in ROMS.items() if reason} == set(FINGERPRINTS)
