"""The shared test ROMs, each run with a frame limit and its own pass signal.

Two ways of reporting: the $6000 protocol (status byte at $6000, $80 while
running, 0 when passed, signature DE B0 61 at $6001, text from $6004) and a
result code in zero page ($F8 or $F0, 1 when passed) read once the program
has settled into its final loop. ROMs that check behaviour this emulator
deliberately simplifies are expected failures, with the behaviour named."""
import os

import pytest

import _quarnel_testing as t
import quarnel
from roms import rom_path

SIGNATURE = b"\xde\xb0\x61"

UNDOCUMENTED = "checks the undocumented opcodes, which run here as the derived rows or as no-ops"
FRAME_IRQ = "needs the APU frame interrupt on the IRQ line; here the frame flag is only seen through $4015"
NMI_TIMING = ("times NMI to the CPU cycle; here the CPU samples the PPU's flag one instruction late and "
              "enters NMI two instructions after it rises")
ODD_FRAME = "needs the dot skipped on odd frames with rendering on; here every frame is 89342 dots"
DMA_TIME = ("waits a fixed delay after an OAM DMA, which costs 513 CPU cycles on the console and none "
            "here, so the check comes lines early")
HIT_MASKS = "sprite 0 hit here ignores the left-8 masks and the pixel position (X = 255, Y >= 239)"

STATUS_4015 = "reads channel status through $4015, which here reports only the frame flag and pulse 1"
APU_TIMING = ("times the frame sequencer to the CPU cycle (jitter, the $4017 write delay, the flag set "
              "three cycles running), which this APU steps once per two CPU cycles without")
FLAG_CLEAR = "a $4017 write with bit 6 set here does not clear the frame flag"
LOAD_DISABLED = "length counters here load also while their channel is disabled"
A12 = ("clocks the MMC3 counter through PPU address line A12 (PPUADDR writes, pattern fetches); here it "
       "is clocked once per line at dot 256")

# path: (protocol, frame limit, None for pass or the reason it is expected to fail)
SUITES = {
    "cpu/instr_test-v5/rom_singles/01-basics.nes": ("6000", 300, None),
    **{f"cpu/instr_test-v5/rom_singles/{name}.nes": ("6000", 600, UNDOCUMENTED) for name in (
        "02-implied", "03-immediate", "04-zero_page", "05-zp_xy", "06-absolute", "07-abs_xy", "08-ind_x",
        "09-ind_y")},
    **{f"cpu/instr_test-v5/rom_singles/{name}.nes": ("6000", 400, None) for name in (
        "10-branches", "11-stack", "12-jmp_jsr", "13-rts", "14-rti", "15-brk", "16-special")},
    "cpu/instr_timing/rom_singles/1-instr_timing.nes": ("6000", 1800, UNDOCUMENTED + " (it times them, "
                                                        "loses its way on their lengths and never reports)"),
    "cpu/instr_timing/rom_singles/2-branch_timing.nes": ("6000", 400, None),
    "cpu/instr_misc/rom_singles/01-abs_x_wrap.nes": ("6000", 200, None),
    "cpu/instr_misc/rom_singles/02-branch_wrap.nes": ("6000", 200, None),
    "cpu/instr_misc/rom_singles/03-dummy_reads.nes": ("6000", 300, "checks the dummy reads of indexed "
                                                      "addressing, which this CPU does not make"),
    "cpu/instr_misc/rom_singles/04-dummy_reads_apu.nes": ("6000", 300, "checks dummy reads of APU registers, "
                                                          "which this CPU does not make"),
    "cpu/cpu_interrupts_v2/rom_singles/1-cli_latency.nes": ("6000", 300, FRAME_IRQ),
    "cpu/cpu_interrupts_v2/rom_singles/2-nmi_and_brk.nes": ("6000", 300, NMI_TIMING),
    "cpu/cpu_interrupts_v2/rom_singles/3-nmi_and_irq.nes": ("6000", 300, NMI_TIMING),
    "cpu/cpu_interrupts_v2/rom_singles/4-irq_and_dma.nes": ("6000", 300, FRAME_IRQ),
    "cpu/cpu_interrupts_v2/rom_singles/5-branch_delays_irq.nes": ("6000", 300, FRAME_IRQ),
    "cpu/branch_timing_tests/1.Branch_Basics.nes": ("F8", 600, NMI_TIMING + "; " + ODD_FRAME),
    "cpu/branch_timing_tests/2.Backward_Branch.nes": ("F8", 600, "times branches against the NMI period that "
                                                      "1.Branch_Basics finds wrong here"),
    "cpu/branch_timing_tests/3.Forward_Branch.nes": ("F8", 600, "times branches against the NMI period that "
                                                     "1.Branch_Basics finds wrong here"),
    **{f"ppu/ppu_vbl_nmi/rom_singles/{name}.nes": ("6000", 600, None) for name in (
        "01-vbl_basics", "02-vbl_set_time", "03-vbl_clear_time", "04-nmi_control")},
    "ppu/ppu_vbl_nmi/rom_singles/05-nmi_timing.nes": ("6000", 600, NMI_TIMING),
    "ppu/ppu_vbl_nmi/rom_singles/06-suppression.nes": ("6000", 600, NMI_TIMING + " (the read race cancels no "
                                                       "NMI already sampled)"),
    "ppu/ppu_vbl_nmi/rom_singles/07-nmi_on_timing.nes": ("6000", 600, NMI_TIMING),
    "ppu/ppu_vbl_nmi/rom_singles/08-nmi_off_timing.nes": ("6000", 600, NMI_TIMING),
    "ppu/ppu_vbl_nmi/rom_singles/09-even_odd_frames.nes": ("6000", 600, ODD_FRAME),
    "ppu/ppu_vbl_nmi/rom_singles/10-even_odd_timing.nes": ("6000", 600, ODD_FRAME),
    "ppu/ppu_read_buffer/test_ppu_read_buffer.nes": ("6000", 1500, "checks $2007 buffer effects this PPU "
                                                     "simplifies (a palette read leaves the buffer alone); "
                                                     "the ROM never reports here"),
    "ppu/oam_read/oam_read.nes": ("6000", 300, None),
    "ppu/vbl_nmi_timing/1.frame_basics.nes": ("F8", 600, ODD_FRAME),
    "ppu/vbl_nmi_timing/2.vbl_timing.nes": ("F8", 600, None),
    "ppu/vbl_nmi_timing/3.even_odd_frames.nes": ("F8", 600, ODD_FRAME),
    "ppu/vbl_nmi_timing/4.vbl_clear_timing.nes": ("F8", 600, None),
    "ppu/vbl_nmi_timing/5.nmi_suppression.nes": ("F8", 600, NMI_TIMING),
    "ppu/vbl_nmi_timing/6.nmi_disable.nes": ("F8", 600, NMI_TIMING),
    "ppu/vbl_nmi_timing/7.nmi_timing.nes": ("F8", 600, NMI_TIMING),
    **{f"ppu/sprite_hit_tests_2005.10.05/{name}.nes": ("F8", 400, None) for name in (
        "01.basics", "02.alignment", "03.corners", "04.flip", "08.double_height")},
    "ppu/sprite_hit_tests_2005.10.05/05.left_clip.nes": ("F8", 400, HIT_MASKS),
    "ppu/sprite_hit_tests_2005.10.05/06.right_edge.nes": ("F8", 400, HIT_MASKS),
    "ppu/sprite_hit_tests_2005.10.05/07.screen_bottom.nes": ("F8", 400, DMA_TIME),
    **{f"ppu/sprite_hit_tests_2005.10.05/{name}.nes": ("F8", 400, DMA_TIME) for name in (
        "09.timing_basics", "10.timing_order", "11.edge_timing")},
    "ppu/sprite_overflow_tests/1.Basics.nes": ("F8", 400, "sprite evaluation here starts afresh only while "
                                               "sprites are shown, so background-only overflow is missed"),
    "ppu/sprite_overflow_tests/2.Details.nes": ("F8", 400, "sprites with Y 239 are never taken here"),
    "ppu/sprite_overflow_tests/3.Timing.nes": ("F8", 400, DMA_TIME),
    "ppu/sprite_overflow_tests/4.Obscure.nes": ("F8", 400, "the overflow search here does not stop at the end "
                                                "of OAM"),
    "ppu/sprite_overflow_tests/5.Emulator.nes": ("F8", 400, "sprite evaluation here runs only while rendering "
                                                 "is on, with no cycle-exact overflow time"),
    "ppu/blargg_ppu_tests_2005.09.15b/palette_ram.nes": ("F0", 300, None),
    "ppu/blargg_ppu_tests_2005.09.15b/sprite_ram.nes": ("F0", 300, None),
    "ppu/blargg_ppu_tests_2005.09.15b/power_up_palette.nes": ("F0", 300, "palette memory starts zeroed here, "
                                                              "not with the author's console's values"),
    "ppu/blargg_ppu_tests_2005.09.15b/vbl_clear_time.nes": ("F0", 300, "times the VBL flag's clear from NMI to "
                                                            "the cycle; here the CPU sees the PPU up to an "
                                                            "instruction late"),
    "ppu/blargg_ppu_tests_2005.09.15b/vram_access.nes": ("F0", 300, "a palette read here leaves the $2007 "
                                                         "read buffer alone"),
    # MMC1 multi-ROMs: each reports the first of its parts that fails.
    "cpu/instr_test-v5/official_only.nes": ("6000", 2400, None),
    "cpu/instr_test-v5/all_instrs.nes": ("6000", 2400, UNDOCUMENTED),
    "cpu/instr_timing/instr_timing.nes": ("6000", 1800, UNDOCUMENTED + " (it never reports)"),
    "cpu/instr_misc/instr_misc.nes": ("6000", 600, "checks dummy reads, which this CPU does not make"),
    "cpu/cpu_interrupts_v2/cpu_interrupts.nes": ("6000", 300, FRAME_IRQ),
    "ppu/ppu_vbl_nmi/ppu_vbl_nmi.nes": ("6000", 1200, NMI_TIMING),
    "apu/apu_test/apu_test.nes": ("6000", 300, LOAD_DISABLED),
    **{f"mapper/mmc3_test_2/rom_singles/{name}.nes": ("6000", 300, A12) for name in (
        "1-clocking", "2-details", "3-A12_clocking", "4-scanline_timing", "5-MMC3", "6-MMC3_alt")},
    **{f"mapper/mmc3_irq_tests/{name}.nes": ("F8", 400, A12) for name in (
        "1.Clocking", "2.Details", "3.A12_clocking", "4.Scanline_timing", "5.MMC3_rev_A", "6.MMC3_rev_B")},
    "apu/apu_test/rom_singles/1-len_ctr.nes": ("6000", 300, LOAD_DISABLED),
    "apu/apu_test/rom_singles/2-len_table.nes": ("6000", 300, STATUS_4015),
    "apu/apu_test/rom_singles/3-irq_flag.nes": ("6000", 300, FLAG_CLEAR),
    "apu/apu_test/rom_singles/4-jitter.nes": ("6000", 300, APU_TIMING),
    "apu/apu_test/rom_singles/5-len_timing.nes": ("6000", 300, APU_TIMING),
    "apu/apu_test/rom_singles/6-irq_flag_timing.nes": ("6000", 300, APU_TIMING),
    "apu/apu_test/rom_singles/7-dmc_basics.nes": ("6000", 300, STATUS_4015),
    "apu/apu_test/rom_singles/8-dmc_rates.nes": ("6000", 300, STATUS_4015),
    "apu/blargg_apu_2005.07.30/01.len_ctr.nes": ("F0", 300, LOAD_DISABLED),
    "apu/blargg_apu_2005.07.30/02.len_table.nes": ("F0", 300, None),
    "apu/blargg_apu_2005.07.30/03.irq_flag.nes": ("F0", 300, FLAG_CLEAR),
    "apu/blargg_apu_2005.07.30/04.clock_jitter.nes": ("F0", 300, APU_TIMING),
    "apu/blargg_apu_2005.07.30/05.len_timing_mode0.nes": ("F0", 300, APU_TIMING),
    "apu/blargg_apu_2005.07.30/06.len_timing_mode1.nes": ("F0", 300, APU_TIMING),
    "apu/blargg_apu_2005.07.30/07.irq_flag_timing.nes": ("F0", 300, APU_TIMING),
    "apu/blargg_apu_2005.07.30/08.irq_timing.nes": ("F0", 300, FRAME_IRQ),
    "apu/blargg_apu_2005.07.30/09.reset_timing.nes": ("F0", 300, "expects the power-up state of a $4017 "
                                                      "write 9-12 cycles before the first instruction"),
    "apu/blargg_apu_2005.07.30/10.len_halt_timing.nes": ("F0", 300, None),
    "apu/blargg_apu_2005.07.30/11.len_reload_timing.nes": ("F0", 300, "expects a reload during the length "
                                                           "clock to be ignored, which this APU does not model"),
}


def quiet(build):
    """Runs `build` with the console's start-up lines sent to /dev/null."""
    devnull, saved = os.open(os.devnull, os.O_WRONLY), os.dup(1)
    os.dup2(devnull, 1)
    try:
        return build()
    finally:
        t.flushStdout()
        os.dup2(saved, 1)
        os.close(saved)
        os.close(devnull)


def run_6000(nes, limit):
    memory = nes.cpuMem()
    for _ in range(limit):
        nes.runFrame()
        if bytes(memory[0x6001:0x6004]) == SIGNATURE and memory[0x6000] < 0x80:
            text = bytes(memory[0x6004:0x7000]).split(b"\0")[0].decode("latin-1")
            return memory[0x6000], text
    return None, f"no result within {limit} frames (status ${memory[0x6000]:02X})"


def run_zero_page(nes, limit, address):
    """The result byte, read once PC has stayed put over 20 frame ends."""
    memory, cpu = nes.cpuMem(), t.cpu(nes)
    last, same = None, 0
    for _ in range(limit):
        nes.runFrame()
        same = same + 1 if cpu.PC == last else 0
        last = cpu.PC
        if same >= 20 and memory[address] != 0:
            return memory[address]
    return None


@pytest.mark.parametrize("path", [
    pytest.param(path, marks=[pytest.mark.xfail(reason=reason, strict=True)] if reason else [])
    for path, (_, _, reason) in SUITES.items()])
def test_rom(workdir, path):
    protocol, limit, _ = SUITES[path]
    nes = quiet(lambda: quarnel.NES(str(rom_path(path))))
    if protocol == "6000":
        status, text = quiet(lambda: run_6000(nes, limit))
        assert status == 0, f"status {status}: {text}"
    else:
        result = quiet(lambda: run_zero_page(nes, limit, 0xF8 if protocol == "F8" else 0xF0))
        assert result == 1, f"result code {result}"
