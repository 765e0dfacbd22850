"""The shared test ROMs, each run with a frame limit and its own pass signal.

Two ways of reporting: the $6000 protocol (status byte at $6000, $80 while
running, 0 when passed, signature DE B0 61 at $6001, text from $6004) and a
result code in zero page ($F8 or $F0, 1 when passed) read once the program
has settled into its final loop. ROMs that check behaviour this emulator
deliberately simplifies are expected failures, with the behaviour named, and
each fails in one known way: its status code and text, or its result code,
are pinned below, so a new fault inside a known-failing ROM is caught."""
import pytest

import quarnel
from roms import check_outcome, quiet, rom_path, run_rom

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


# How each expected failure fails: (status, text) for the $6000 protocol
# (None for a ROM that never reports), the result code for zero page.
FINGERPRINTS = {
    "cpu/instr_test-v5/rom_singles/02-implied.nes": (1, "1A NOP\n3A NOP\n5A NOP\n7A NOP\nDA NOP\nFA NOP\n\n"
                                                        "02-implied\n\nFailed"),
    "cpu/instr_test-v5/rom_singles/03-immediate.nes": (1, "EB SBC #n\n80 DOP #n\n82 DOP #n\n89 DOP #n\nC2 DOP #n\n"
                                                          "E2 DOP #n\n0B AAC #n\n2B AAC #n\n4B ASR #n\n6B ARR #n\n"
                                                          "AB ATX #n\nCB AXS #n\n\n03-immediate\n\nFailed"),
    "cpu/instr_test-v5/rom_singles/04-zero_page.nes": (1, "07 SLO z\n27 RLA z\n47 SRE z\n67 RRA z\n87 AAX z\n"
                                                          "A7 LAX z\nC7 DCP z\nE7 ISC z\n\n04-zero_page\n\nFailed"),
    "cpu/instr_test-v5/rom_singles/05-zp_xy.nes": (1, "17 SLO z,X\n37 RLA z,X\n57 SRE z,X\n77 RRA z,X\nD7 DCP z,X\n"
                                                      "F7 ISC z,X\n97 AAX z,Y\nB7 LAX z,Y\n\n05-zp_xy\n\nFailed"),
    "cpu/instr_test-v5/rom_singles/06-absolute.nes": (1, "0F SLO abs\n2F RLA abs\n4F SRE abs\n6F RRA abs\n"
                                                         "8F AAX abs\nAF LAX abs\nCF DCP abs\nEF ISC abs\n\n"
                                                         "06-absolute\n\nFailed"),
    "cpu/instr_test-v5/rom_singles/07-abs_xy.nes": (1, "1F SLO abs,X\n3F RLA abs,X\n5F SRE abs,X\n7F RRA abs,X\n"
                                                       "9C SYA abs,X\nDF DCP abs,X\nFF ISC abs,X\n1B SLO abs,Y\n"
                                                       "3B RLA abs,Y\n5B SRE abs,Y\n7B RRA abs,Y\n9E SXA abs,Y\n"
                                                       "BF LAX abs,Y\nDB DCP abs,Y\nFB ISC abs,Y\n\n07-abs_xy\n\n"
                                                       "Failed"),
    "cpu/instr_test-v5/rom_singles/08-ind_x.nes": (1, "03 SLO (z,X)\n23 RLA (z,X)\n43 SRE (z,X)\n63 RRA (z,X)\n"
                                                      "83 AAX (z,X)\nA3 LAX (z,X)\nC3 DCP (z,X)\nE3 ISC (z,X)\n\n"
                                                      "08-ind_x\n\nFailed"),
    "cpu/instr_test-v5/rom_singles/09-ind_y.nes": (1, "13 SLO (z),Y\n33 RLA (z),Y\n53 SRE (z),Y\n73 RRA (z),Y\n"
                                                      "B3 LAX (z),Y\nD3 DCP (z),Y\nF3 ISC (z),Y\n\n09-ind_y\n\n"
                                                      "Failed"),
    "cpu/instr_timing/rom_singles/1-instr_timing.nes": (None, "no result within 1800 frames (status $80)"),
    "cpu/instr_misc/rom_singles/03-dummy_reads.nes": (3, "LDA abs,x\n\n03-dummy_reads\n\nFailed #3"),
    "cpu/instr_misc/rom_singles/04-dummy_reads_apu.nes": (2, "1D 19 11 3D 39 31 5D 59 51 7D 79 71 9D 99 91 BD B9 B1 DD D9 D1 FD F9 F1 1E 3E 5E 7E DE FE BC BE \n"
                                                             "Official opcodes failed\n\n04-dummy_reads_apu\n\n"
                                                             "Failed #2"),
    "cpu/cpu_interrupts_v2/rom_singles/1-cli_latency.nes": (3, "APU should generate IRQ when $4017 = $00\n\n"
                                                               "1-cli_latency\n\nFailed #3"),
    "cpu/cpu_interrupts_v2/rom_singles/2-nmi_and_brk.nes": (1, "NMI BRK 00\n37  36  00 \n37  36  00 \n36  36  00 \n"
                                                               "36  36  00 \n36  36  00 \n36  36  00 \n"
                                                               "37  36  00 \n37  36  00 \n37  36  00 \n"
                                                               "37  36  00 \n\n2C33EF88\n2-nmi_and_brk\n\nFailed"),
    "cpu/cpu_interrupts_v2/rom_singles/3-nmi_and_irq.nes": (1, "NMI BRK\n33  00 \n31  00 \n31  00 \n30  00 \n"
                                                               "30  00 \n30  00 \n30  00 \n00  00 \n00  00 \n"
                                                               "00  00 \n00  00 \n00  00 \n\nEE7D4D1E\n"
                                                               "3-nmi_and_irq\n\nFailed"),
    "cpu/cpu_interrupts_v2/rom_singles/4-irq_and_dma.nes": (1, "53 +0\n53 +1\n53 +2\n53 +3\n53 +4\n53 +5\n53 +6\n"
                                                               "53 +7\n53 +8\n53 +9\n53 +10\n53 +11\n53 +12\n"
                                                               "53 +13\n...\n53 +524\n53 +525\n53 +526\n53 +527\n\n"
                                                               "D927EAD0\n4-irq_and_dma\n\nFailed"),
    "cpu/cpu_interrupts_v2/rom_singles/5-branch_delays_irq.nes": (None, "no result within 300 frames (status $80)"),
    "cpu/branch_timing_tests/1.Branch_Basics.nes": 3,
    "cpu/branch_timing_tests/2.Backward_Branch.nes": 5,
    "cpu/branch_timing_tests/3.Forward_Branch.nes": 5,
    "ppu/ppu_vbl_nmi/rom_singles/05-nmi_timing.nes": (1, "00 4\n01 3\n02 3\n03 3\n04 3\n05 3\n06 3\n07 2\n08 2\n"
                                                         "09 2\n\n21FD81DC\n05-nmi_timing\n\nFailed"),
    "ppu/ppu_vbl_nmi/rom_singles/06-suppression.nes": (1, "00 - N\n01 - N\n02 - N\n03 - N\n04 - -\n05 V N\n06 V N\n"
                                                          "07 V N\n08 V N\n09 V N\n\n2F686C63\n06-suppression\n\n"
                                                          "Failed"),
    "ppu/ppu_vbl_nmi/rom_singles/07-nmi_on_timing.nes": (1, "00 N\n01 N\n02 N\n03 N\n04 N\n05 N\n06 -\n07 -\n08 -\n"
                                                            "\n2B1F5269\n07-nmi_on_timing\n\nFailed"),
    "ppu/ppu_vbl_nmi/rom_singles/08-nmi_off_timing.nes": (1, "03 -\n04 -\n05 -\n06 -\n07 -\n08 -\n09 -\n0A -\n"
                                                             "0B N\n0C N\n\n64A60690\n08-nmi_off_timing\n\nFailed"),
    "ppu/ppu_vbl_nmi/rom_singles/09-even_odd_frames.nes": (3, "00 00 \nPattern ---BB should skip 1 clock\n\n"
                                                              "09-even_odd_frames\n\nFailed #3"),
    "ppu/ppu_vbl_nmi/rom_singles/10-even_odd_timing.nes": (2, "09 \n"
                                                              "Clock is skipped too soon, relative to enabling BG\n"
                                                              "\n10-even_odd_timing\n\nFailed #2"),
    "ppu/ppu_read_buffer/test_ppu_read_buffer.nes": (None, "no result within 1500 frames (status $80)"),
    "ppu/vbl_nmi_timing/1.frame_basics.nes": 5,
    "ppu/vbl_nmi_timing/3.even_odd_frames.nes": 3,
    "ppu/vbl_nmi_timing/5.nmi_suppression.nes": 3,
    "ppu/vbl_nmi_timing/6.nmi_disable.nes": 3,
    "ppu/vbl_nmi_timing/7.nmi_timing.nes": 2,
    "ppu/sprite_hit_tests_2005.10.05/05.left_clip.nes": 2,
    "ppu/sprite_hit_tests_2005.10.05/06.right_edge.nes": 2,
    "ppu/sprite_hit_tests_2005.10.05/07.screen_bottom.nes": 3,
    "ppu/sprite_hit_tests_2005.10.05/09.timing_basics.nes": 3,
    "ppu/sprite_hit_tests_2005.10.05/10.timing_order.nes": 3,
    "ppu/sprite_hit_tests_2005.10.05/11.edge_timing.nes": 2,
    "ppu/sprite_overflow_tests/1.Basics.nes": 7,
    "ppu/sprite_overflow_tests/2.Details.nes": 5,
    "ppu/sprite_overflow_tests/3.Timing.nes": 2,
    "ppu/sprite_overflow_tests/4.Obscure.nes": 7,
    "ppu/sprite_overflow_tests/5.Emulator.nes": 3,
    "ppu/blargg_ppu_tests_2005.09.15b/power_up_palette.nes": 2,
    "ppu/blargg_ppu_tests_2005.09.15b/vbl_clear_time.nes": 3,
    "ppu/blargg_ppu_tests_2005.09.15b/vram_access.nes": 6,
    "cpu/instr_test-v5/all_instrs.nes": (1, "1A NOP\n3A NOP\n5A NOP\n7A NOP\nDA NOP\nFA NOP\n\n02-implied\n\n"
                                            "Failed\n\nWhile running test 2 of 16"),
    "cpu/instr_timing/instr_timing.nes": (None, "no result within 1800 frames (status $80)"),
    "cpu/instr_misc/instr_misc.nes": (1, "LDA abs,x\n\n03-dummy_reads\n\nFailed #3\n\nWhile running test 3 of 4"),
    "cpu/cpu_interrupts_v2/cpu_interrupts.nes": (1, "APU should generate IRQ when $4017 = $00\n\n1-cli_latency\n\n"
                                                    "Failed #3\n\nWhile running test 1 of 5"),
    "ppu/ppu_vbl_nmi/ppu_vbl_nmi.nes": (1, "00 4\n01 3\n02 3\n03 3\n04 3\n05 3\n06 3\n07 2\n08 2\n09 2\n\n"
                                           "21FD81DC\n05-nmi_timing\n\nFailed\n\nWhile running test 5 of 10"),
    "apu/apu_test/apu_test.nes": (1, "Channel: 0\n\nWhen disabled via $4015, length shouldn't allow reloading\n\n"
                                     "1-len_ctr\n\nFailed #7\n\nWhile running test 1 of 8"),
    "mapper/mmc3_test_2/rom_singles/1-clocking.nes": (3, "Should decrement when A12 is toggled via PPUADDR\n\n"
                                                         "1-clocking\n\nFailed #3"),
    "mapper/mmc3_test_2/rom_singles/2-details.nes": (2, "Counter isn't working when reloaded with 255\n\n"
                                                        "2-details\n\nFailed #2"),
    "mapper/mmc3_test_2/rom_singles/3-A12_clocking.nes": (4, "Should be clocked when A12 changes to 1 via PPUADDR write\n"
                                                             "\n3-A12_clocking\n\nFailed #4"),
    "mapper/mmc3_test_2/rom_singles/4-scanline_timing.nes": (2, "Scanline 0 IRQ should occur later when $2000=$08\n"
                                                                "\n4-scanline_timing\n\nFailed #2"),
    "mapper/mmc3_test_2/rom_singles/5-MMC3.nes": (2, "Should reload and set IRQ every clock when reload is 0\n\n"
                                                     "5-MMC3\n\nFailed #2"),
    "mapper/mmc3_test_2/rom_singles/6-MMC3_alt.nes": (2, "IRQ shouldn't be set when reloading to 0 due to counter naturally reaching 0 previously\n"
                                                         "\n6-MMC3_alt\n\nFailed #2"),
    "mapper/mmc3_irq_tests/1.Clocking.nes": 3,
    "mapper/mmc3_irq_tests/2.Details.nes": 2,
    "mapper/mmc3_irq_tests/3.A12_clocking.nes": 4,
    "mapper/mmc3_irq_tests/4.Scanline_timing.nes": 3,
    "mapper/mmc3_irq_tests/5.MMC3_rev_A.nes": 2,
    "mapper/mmc3_irq_tests/6.MMC3_rev_B.nes": 2,
    "apu/apu_test/rom_singles/1-len_ctr.nes": (7, "Channel: 0\n\n"
                                                  "When disabled via $4015, length shouldn't allow reloading\n\n"
                                                  "1-len_ctr\n\nFailed #7"),
    "apu/apu_test/rom_singles/2-len_table.nes": (1, "Channel: 1\n\n2-len_table\n\nFailed"),
    "apu/apu_test/rom_singles/3-irq_flag.nes": (2, "Flag shouldn't be set in $4017 mode $40\n\n3-irq_flag\n\n"
                                                   "Failed #2"),
    "apu/apu_test/rom_singles/4-jitter.nes": (2, "Frame irq is set too soon\n\n4-jitter\n\nFailed #2"),
    "apu/apu_test/rom_singles/5-len_timing.nes": (2, "Channel: 0\n\nFirst length of mode 0 is too soon\n\n"
                                                     "5-len_timing\n\nFailed #2"),
    "apu/apu_test/rom_singles/6-irq_flag_timing.nes": (4, "Flag last set too soon\n\n6-irq_flag_timing\n\nFailed #4"),
    "apu/apu_test/rom_singles/7-dmc_basics.nes": (2, "Channel: 0\n\nDMC isn't working well enough to test further\n"
                                                     "\n7-dmc_basics\n\nFailed #2"),
    "apu/apu_test/rom_singles/8-dmc_rates.nes": (2, "Rate 0's period is too short\n\n8-dmc_rates\n\nFailed #2"),
    "apu/blargg_apu_2005.07.30/01.len_ctr.nes": 7,
    "apu/blargg_apu_2005.07.30/03.irq_flag.nes": 2,
    "apu/blargg_apu_2005.07.30/04.clock_jitter.nes": 2,
    "apu/blargg_apu_2005.07.30/05.len_timing_mode0.nes": 4,
    "apu/blargg_apu_2005.07.30/06.len_timing_mode1.nes": 4,
    "apu/blargg_apu_2005.07.30/07.irq_flag_timing.nes": 2,
    "apu/blargg_apu_2005.07.30/08.irq_timing.nes": 4,
    "apu/blargg_apu_2005.07.30/09.reset_timing.nes": 3,
    "apu/blargg_apu_2005.07.30/11.len_reload_timing.nes": 5,
}


@pytest.mark.parametrize("path", list(SUITES))
def test_rom(workdir, path):
    protocol, limit, expected_failure = SUITES[path]
    nes = quiet(lambda: quarnel.NES(str(rom_path(path))))
    passed, outcome = run_rom(nes, protocol, limit)
    check_outcome(passed, outcome, expected_failure, FINGERPRINTS.get(path))


def test_every_expected_failure_has_a_fingerprint():
    assert {path for path, (_, _, reason) in SUITES.items() if reason} == set(FINGERPRINTS)
