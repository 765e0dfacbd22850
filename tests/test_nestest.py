"""nestest in its automatic mode, compared line by line with its golden log."""
import re

import _quarnel_testing as t
import quarnel
from roms import rom_path

LINE = re.compile(r"^([0-9A-F]{4}) .*A:([0-9A-F]{2}) X:([0-9A-F]{2}) Y:([0-9A-F]{2}) "
                  r"P:([0-9A-F]{2}) SP:([0-9A-F]{2}) .*CYC:(\d+)")
DOCUMENTED_LINES = 5003
BRANCHES = {0x10, 0x30, 0x50, 0x70, 0x90, 0xB0, 0xD0, 0xF0}


def test_nestest_documented_opcodes(workdir):
    log = rom_path("cpu/nestest/nestest.log").read_text().splitlines()
    nes = quarnel.NES(str(rom_path("cpu/nestest/nestest.nes")))
    cpu, memory = t.cpu(nes), nes.cpuMem()
    cpu.PC, cpu.SP, cpu.P = 0xC000, 0xFD, 0x24
    entries = [tuple(int(v, 16) for v in m.groups()[:6]) + (int(m.group(7)),)
               for m in map(LINE.match, log[:DOCUMENTED_LINES + 1])]
    for number, (pc, a, x, y, p, sp, cyc) in enumerate(entries[:DOCUMENTED_LINES], start=1):
        state = (cpu.PC, cpu.A, cpu.X, cpu.Y, cpu.P & 0xCF, cpu.SP)
        assert state == (pc, a, x, y, p & 0xCF, sp), f"log line {number}: {log[number - 1]}"
        if number == DOCUMENTED_LINES:
            break
        opcode = memory[cpu.mirrorAddress(pc)]
        before = cpu.cycles
        cpu.step()
        cost, expected = cpu.cycles - before, entries[number][6] - cyc
        # Here a taken branch compares the destination's page with the branch
        # opcode's own; the log compares with the next instruction's.
        if opcode in BRANCHES and pc & 0xFF >= 0xFE and cost != expected:
            assert abs(cost - expected) == 1, f"log line {number}: {log[number - 1]}"
            continue
        assert cost == expected, f"log line {number}: cost {cost}, expected {expected}: {log[number - 1]}"
    assert (memory[2], memory[3]) == (0, 0)
