"""The shared CPU test ROMs (and those of the DMAs and joypads) run on the
hardware model, each with a frame limit and its own pass signal: the $6000
protocol, a zero-page result code, the text the ROM leaves in the first
nametable, or for the ROMs that print only values and a CRC, one of the
CRCs their source documents. Those that still fail are expected failures
naming the behaviour missing, each pinned to the one way it fails now."""
import re

import pytest

import quarnel
from roms import check_outcome, quiet, rom_path, run_rom

IRQ_AT_DMA_END = ("every row as documented but +526, where the IRQ is taken one instruction late (after 9, not "
                  "8): an IRQ rising in the sprite DMA's last cycles")

# The ROMs that print values and a CRC and no verdict of their own: they pass
# with one of the CRCs their source documents (which depend on the CPU-PPU
# alignment at power).
DOCUMENTED_CRCS = {
    "apu/dmc_dma_during_read4/dma_2007_read.nes": {"159A7A8F", "5E3DF9C4"},
    "apu/dmc_dma_during_read4/double_2007_read.nes": {"85CFD627", "F018C287", "440EF923", "E52F41A5"},
}

# path: (protocol, frame limit, None for pass or the reason it is expected to fail)
ROMS = {
    **{f"cpu/instr_test-v5/rom_singles/{name}.nes": ("6000", 600, None) for name in (
        "01-basics", "02-implied", "03-immediate", "04-zero_page", "05-zp_xy", "06-absolute", "07-abs_xy",
        "08-ind_x", "09-ind_y", "10-branches", "11-stack", "12-jmp_jsr", "13-rts", "14-rti", "15-brk",
        "16-special")},
    "cpu/instr_test-v5/official_only.nes": ("6000", 3000, None),
    "cpu/instr_test-v5/all_instrs.nes": ("6000", 3000, None),
    "cpu/instr_timing/rom_singles/1-instr_timing.nes": ("6000", 1800, None),
    "cpu/instr_timing/rom_singles/2-branch_timing.nes": ("6000", 400, None),
    "cpu/instr_timing/instr_timing.nes": ("6000", 1800, None),
    **{f"cpu/instr_misc/rom_singles/{name}.nes": ("6000", 300, None) for name in (
        "01-abs_x_wrap", "02-branch_wrap", "03-dummy_reads", "04-dummy_reads_apu")},
    "cpu/instr_misc/instr_misc.nes": ("6000", 600, None),
    "cpu/cpu_interrupts_v2/rom_singles/1-cli_latency.nes": ("6000", 300, None),
    "cpu/cpu_interrupts_v2/rom_singles/2-nmi_and_brk.nes": ("6000", 300, None),
    "cpu/cpu_interrupts_v2/rom_singles/3-nmi_and_irq.nes": ("6000", 300, None),
    "cpu/cpu_interrupts_v2/rom_singles/4-irq_and_dma.nes": ("6000", 300, IRQ_AT_DMA_END),
    "cpu/cpu_interrupts_v2/rom_singles/5-branch_delays_irq.nes": ("6000", 600, None),
    "cpu/cpu_interrupts_v2/cpu_interrupts.nes": ("6000", 600, IRQ_AT_DMA_END),
    "cpu/branch_timing_tests/1.Branch_Basics.nes": ("F8", 600, None),
    "cpu/branch_timing_tests/2.Backward_Branch.nes": ("F8", 600, None),
    "cpu/branch_timing_tests/3.Forward_Branch.nes": ("F8", 600, None),
    "cpu/cpu_dummy_reads/cpu_dummy_reads.nes": ("screen", 300, None),
    "cpu/cpu_dummy_writes/cpu_dummy_writes_oam.nes": ("6000", 600, None),
    "cpu/cpu_dummy_writes/cpu_dummy_writes_ppumem.nes": ("6000", 600, None),
    "cpu/cpu_exec_space/test_cpu_exec_space_apu.nes": ("6000", 600, None),
    "cpu/cpu_exec_space/test_cpu_exec_space_ppuio.nes": ("6000", 600, None),
    "cpu/cpu_reset/ram_after_reset.nes": ("reset", 600, None),
    "cpu/cpu_reset/registers.nes": ("reset", 600, None),
    "apu/sprdma_and_dmc_dma/sprdma_and_dmc_dma.nes": ("6000", 600, None),
    "apu/sprdma_and_dmc_dma/sprdma_and_dmc_dma_512.nes": ("6000", 600, None),
    "apu/dmc_dma_during_read4/dma_2007_read.nes": ("screen", 200, None),
    "apu/dmc_dma_during_read4/dma_2007_write.nes": ("screen", 200, None),
    "apu/dmc_dma_during_read4/dma_4016_read.nes": ("screen", 200, None),
    "apu/dmc_dma_during_read4/double_2007_read.nes": ("screen", 200, None),
    "apu/dmc_dma_during_read4/read_write_2007.nes": ("screen", 200, None),
    "apu/read_joy3/thorough_test.nes": ("screen", 300, None),
}

FINGERPRINTS = {
    'cpu/cpu_interrupts_v2/rom_singles/4-irq_and_dma.nes':
        (1, '0 +0\n1 +1\n1 +2\n2 +3\n2 +4\n4 +5\n4 +6\n7 +7\n7 +8\n7 +9\n7 +10\n8 +11\n'
            '8 +12\n8 +13\n...\n8 +524\n8 +525\n9 +526\n9 +527\n\nD8F25536\n4-irq_and_dma\n\n'
            'Failed'),
    'cpu/cpu_interrupts_v2/cpu_interrupts.nes':
        (1, 'D8F25536\n4-irq_and_dma\n\nFailed\n\nWhile running test 4 of 5'),
}


@pytest.mark.parametrize("path", list(ROMS))
def test_rom_in_hardware_mode(workdir, path):
    protocol, limit, expected_failure = ROMS[path]
    nes = quiet(lambda: quarnel.NES(str(rom_path(path)), accuracy="hardware"))
    # The reset ROMs want the button held at least 100 ms, and set up the
    # registers they check after a delay of their own: a second.
    passed, outcome = run_rom(nes, protocol, limit, reset_delay=60)
    if protocol in ("6000", "reset"):
        # The newer ROMs colour their text; the last paragraphs name the fault.
        status, text = outcome
        text = re.sub(r"\x1b\[[0-9;]*m", "", text).strip()
        outcome = (status, "\n\n".join(text.split("\n\n")[-3:]))
    elif protocol == "screen" and path in DOCUMENTED_CRCS:
        lines = outcome.splitlines()
        passed = bool(lines) and lines[-1] in DOCUMENTED_CRCS[path]
    check_outcome(passed, outcome, expected_failure, FINGERPRINTS.get(path))


def test_every_expected_failure_has_a_fingerprint():
    assert {path for path, (_, _, reason) in ROMS.items() if reason} == set(FINGERPRINTS)
