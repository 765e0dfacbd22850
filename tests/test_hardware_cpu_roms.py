"""The shared CPU test ROMs (and those of the DMAs and joypads) run on the
hardware model, each with a frame limit and its own pass signal: the $6000
protocol, a zero-page result code, the text the ROM leaves in the first
nametable, or for the ROMs that print only values and a CRC, one of the
CRCs their source documents. Those that still fail are expected failures
naming the behaviour missing, each pinned to the one way it fails now."""
import re

import pytest

import quarnel
from roms import rom_path
from test_rom_suites import quiet, run_6000, run_zero_page

DMA_END_IRQ = ("the rows match the documented table but for +526: the sprite DMA ends a cycle early against the "
               "ROM's sync to the frame counter, so an IRQ that comes as it ends waits an instruction more. The "
               "DMA's get/put cycles seem a cycle off against the frame counter's reset: with a $4017 write's 3-cycle "
               "delay taken on the other parity the ROM passes (and the APU ROMs keep their results), against the "
               "parity rule the APU's own tests pin: not changed yet")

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
    "cpu/cpu_interrupts_v2/rom_singles/4-irq_and_dma.nes": ("6000", 300, DMA_END_IRQ),
    "cpu/cpu_interrupts_v2/rom_singles/5-branch_delays_irq.nes": ("6000", 600, None),
    "cpu/cpu_interrupts_v2/cpu_interrupts.nes": ("6000", 1200, DMA_END_IRQ),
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


def screen_text(nes):
    """The first nametable's rows as text (these ROMs' font puts each
    character at its ASCII tile), blank rows dropped."""
    vram = bytes(nes.ppuMem())
    rows = (vram[0x2000 + 32 * r:0x2020 + 32 * r] for r in range(30))
    lines = ("".join(chr(b) if 32 <= b < 127 else " " for b in row).strip() for row in rows)
    return "\n".join(line for line in lines if line)


def run_screen(nes, limit):
    for _ in range(limit):
        nes.runFrame()
    return screen_text(nes)


def run_with_reset(nes, limit):
    """The $6000 protocol, pressing reset whenever the ROM asks for it with
    status $81, a second later (the ROM wants at least 100 ms, and sets up
    the registers it checks after a delay of its own)."""
    memory = nes.cpuMem()
    for _ in range(limit):
        nes.runFrame()
        if memory[0x6000] == 0x81:
            for _ in range(60):
                nes.runFrame()
            nes.reset()
        elif bytes(memory[0x6001:0x6004]) == b"\xde\xb0\x61" and memory[0x6000] < 0x80:
            return memory[0x6000], bytes(memory[0x6004:0x7000]).split(b"\0")[0].decode("latin-1")
    return None, f"no result within {limit} frames (status ${memory[0x6000]:02X})"


@pytest.mark.parametrize("path", list(ROMS))
def test_rom_in_hardware_mode(workdir, path):
    protocol, limit, expected_failure = ROMS[path]
    nes = quiet(lambda: quarnel.NES(str(rom_path(path)), accuracy="hardware"))
    if protocol in ("6000", "reset"):
        run = run_6000 if protocol == "6000" else run_with_reset
        status, text = quiet(lambda: run(nes, limit))
        # The newer ROMs colour their text; the last paragraphs name the fault.
        text = re.sub(r"\x1b\[[0-9;]*m", "", text).strip()
        outcome, passed = (None if status is None else int(status), "\n\n".join(text.split("\n\n")[-3:])), status == 0
    elif protocol == "F8":
        result = quiet(lambda: run_zero_page(nes, limit, 0xF8))
        outcome, passed = (None if result is None else int(result)), result == 1
    else:
        outcome = quiet(lambda: run_screen(nes, limit))
        lines = outcome.splitlines()
        if path in DOCUMENTED_CRCS:
            passed = bool(lines) and lines[-1] in DOCUMENTED_CRCS[path]
        else:
            passed = "Passed" in lines
    if not expected_failure:
        assert passed, f"failed: {outcome!r}"
        return
    assert not passed, "passes now: drop its expected failure"
    assert outcome == FINGERPRINTS[path], f"fails in a new way: {outcome!r}"
    pytest.xfail(expected_failure)


def test_every_expected_failure_has_a_fingerprint():
    assert {path for path, (_, _, reason) in ROMS.items() if reason} == set(FINGERPRINTS)
