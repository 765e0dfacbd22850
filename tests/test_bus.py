"""The CPU bus: mirror folds, register side effects, OAM DMA and joypad ports."""
import pytest

import quarnel


@pytest.fixture
def m(machine):
    return machine()


@pytest.mark.parametrize("written, cell", [(0x0801, 0x0001), (0x1FFF, 0x07FF), (0x0000, 0x0000),
                                           (0x3456, 0x2006), (0x2FFD, 0x2005), (0x1800, 0x0000)])
def test_write_folds(m, written, cell):
    m.cpu.busWrite(written, 0x5D)
    assert m.mem[cell] == 0x5D
    assert m.mem[written] == (0x5D if written == cell else 0)


def test_ppuaddr_mirror_write_reaches_the_register(m):
    m.cpu.busWrite(0x3456, 0x21)  # $3456 folds to $2006: the high byte of the address
    m.cpu.busWrite(0x2006, 0x08)
    assert m.ppu.v == 0x2108


def test_read_folds(m):
    m.mem[0x07FF] = 0x42
    assert m.cpu.busRead(0x1FFF) == 0x42
    assert [m.cpu.mirrorAddress(a) for a in (0x0800, 0x2008, 0x3FFF, 0x4000, 0x6000)] == \
        [0x0000, 0x2000, 0x2007, 0x4000, 0x6000]


def test_ppuctrl_mirror_write(m):
    m.cpu.busWrite(0x2008, 0x03)
    assert m.mem[0x2000] == 0x03
    assert m.ppu.t & 0x0C00 == 0x0C00


def test_ppustatus_mirror_read(m):
    m.mem[0x2002] = 0xE0
    m.ppu.w = 1
    assert m.cpu.busRead(0x3FFA) == 0xE0
    assert (m.mem[0x2002], m.ppu.w) == (0x60, 0)


def test_ppustatus_write_is_not_stored(m):
    m.mem[0x2002] = 0x80
    m.cpu.busWrite(0x2002, 0x00)
    assert m.mem[0x2002] == 0x80


def test_write_only_registers_read_back_last_value(m):
    m.cpu.busWrite(0x2005, 0x77)
    m.cpu.busWrite(0x4000, 0x3F)
    assert (m.cpu.busRead(0x2005), m.cpu.busRead(0x4000)) == (0x77, 0x3F)


@pytest.mark.parametrize("start, value, stored, next_address", [
    (2, 0xFF, 0xE3, 3),   # attribute bytes lose bits 4-2
    (0, 0xFF, 0xFF, 1),
    (255, 0x12, 0x12, 0),
    (6, 0x1C, 0x00, 7),
])
def test_oamdata_write(m, start, value, stored, next_address):
    m.cpu.busWrite(0x2003, start)
    m.cpu.busWrite(0x2004, value)
    assert (m.nes.OAM()[start], m.mem[0x2004], m.ppu.oamAddr) == (stored, stored, next_address)


def test_oamdata_read_does_not_advance(m):
    m.nes.OAM()[5] = 0x99
    m.cpu.busWrite(0x2003, 5)
    assert [m.cpu.busRead(0x2004) for _ in range(3)] == [0x99] * 3
    assert m.ppu.oamAddr == 5


def test_256_oamdata_writes_fill_oam(m):
    m.cpu.busWrite(0x2003, 0)
    for i in range(256):
        m.cpu.busWrite(0x2004, i)
    oam = list(m.nes.OAM())
    # Bits 2-4 of each attribute byte read back as 0: the bytes written at
    # 2, 6, ... 30 are $02-$1E and keep only $02; those at 34-62 keep $22; ...
    assert oam[2::4] == [0x02] * 8 + [0x22] * 8 + [0x42] * 8 + [0x62] * 8 + [0x82] * 8 + [0xA2] * 8 + \
        [0xC2] * 8 + [0xE2] * 8
    for k in (0, 1, 3):
        assert oam[k::4] == list(range(k, 256, 4))
    assert m.ppu.oamAddr == 0


def test_oam_dma(m):
    m.mem[0x0200:0x0300] = list(range(256))
    m.cpu.busWrite(0x2003, 4)
    m.cpu.busWrite(0x4014, 0x02)
    oam = list(m.nes.OAM())
    # From OAM address 4: byte i of the page lands at i + 4, the last four
    # wrap to 0-3; attribute bytes lose bits 2-4 ($FE at 2 keeps $E2).
    assert oam[:8] == [0xFC, 0xFD, 0xE2, 0xFF, 0x00, 0x01, 0x02, 0x03]
    assert oam[4:254:4] == list(range(0, 250, 4)) and oam[7::4] == list(range(3, 252, 4))
    assert oam[6::4] == [0x02] * 8 + [0x22] * 8 + [0x42] * 8 + [0x62] * 8 + [0x82] * 8 + [0xA2] * 8 + \
        [0xC2] * 8 + [0xE2] * 7
    assert m.ppu.oamAddr == 4
    assert m.mem[0x4014] == 0x02


def test_oam_dma_costs_only_the_store(machine):
    m = machine("LDA #$02\nSTA $4014")
    m.step()
    assert m.cost() == 4


def test_oam_dma_reads_registers_with_their_effects(m):
    m.apu.frameInterrupt = True
    pad = quarnel.Controller()
    pad.updateInputs([1, 1, 1, 1, 1, 1, 1, 1])
    m.nes.setController(pad, 0)
    m.cpu.busWrite(0x4016, 1)
    m.cpu.busWrite(0x4016, 0)
    m.cpu.busWrite(0x4014, 0x40)
    oam = m.nes.OAM()
    assert oam[0x15] == 0x40  # $4015: frame flag set, pulse 1 silent
    assert not m.apu.frameInterrupt
    assert (oam[0x16], oam[0x17]) == (0x41, 0x40)  # $4017's port never had a pad
    assert m.cpu.controllerShift == [0xFF, 0x01]  # shifted once, a 1 entering each


def test_apu_register_effect_runs_before_the_store(m):
    m.cpu.busWrite(0x4003, 0x05)
    assert m.apu.pulsePeriod[0] == 0x500
    m.cpu.busWrite(0x4002, 0x34)
    assert m.apu.pulsePeriod[0] == 0x534
    assert (m.mem[0x4002], m.mem[0x4003]) == (0x34, 0x05)


def test_4015_read_does_not_use_the_cell(m):
    m.mem[0x4015] = 0xFF
    m.apu.frameInterrupt = False
    assert m.cpu.busRead(0x4015) == 0x00


# --- Joypads ---------------------------------------------------------------------

def strobe(m, port_address=0x4016, reads=9):
    m.cpu.busWrite(0x4016, 1)
    m.cpu.busWrite(0x4016, 0)
    return [m.cpu.busRead(port_address) for _ in range(reads)]


def test_joypad_reports_buttons_in_order(m):
    pad = quarnel.Controller()
    pad.updateInputs([1, 0, 0, 1, 0, 0, 0, 0])
    m.nes.setController(pad, 0)
    assert strobe(m) == [0x41, 0x40, 0x40, 0x41, 0x40, 0x40, 0x40, 0x40, 0x41]


def test_joypad_port_1(m):
    pad = quarnel.Controller()
    pad.updateInputs([0, 0, 0, 0, 0, 0, 0, 1])
    m.nes.setController(pad, 1)
    assert strobe(m, 0x4017) == [0x40] * 7 + [0x41, 0x41]
    assert strobe(m, 0x4016) == [0x40] * 8 + [0x41]


def test_strobe_high_keeps_reporting_first_button(m):
    pad = quarnel.Controller()
    pad.updateInputs([1, 0, 0, 0, 0, 0, 0, 0])
    m.nes.setController(pad, 0)
    m.cpu.busWrite(0x4016, 1)
    assert [m.cpu.busRead(0x4016) for _ in range(5)] == [0x41] * 5


def test_buttons_are_latched_at_the_strobe(m):
    pad = quarnel.Controller()
    m.nes.setController(pad, 0)
    m.cpu.busWrite(0x4016, 1)
    m.cpu.busWrite(0x4016, 0)
    pad.updateInputs([1] * 8)
    assert m.cpu.busRead(0x4016) == 0x40  # the change waits for the next strobe
    assert strobe(m, reads=1) == [0x41]


def test_unattached_ports_report_released(m):
    pad = quarnel.Controller()
    pad.updateInputs([1] * 8)
    assert strobe(m) == [0x40] * 8 + [0x41]
    assert strobe(m, 0x4017) == [0x40] * 8 + [0x41]


def test_same_controller_on_both_ports(m):
    pad = quarnel.Controller()
    pad.updateInputs([0, 1, 0, 0, 0, 0, 0, 0])
    m.nes.setController(pad, 0)
    m.nes.setController(pad, 1)
    assert strobe(m, 0x4016, 8) == strobe(m, 0x4017, 8) == [0x40, 0x41] + [0x40] * 6


def test_attached_controller_outlives_its_python_name(m):
    import gc
    pad = quarnel.Controller()
    pad.updateInputs([1, 1, 0, 0, 0, 0, 0, 0])
    m.nes.setController(pad, 0)
    del pad
    gc.collect()
    assert strobe(m, reads=3) == [0x41, 0x41, 0x40]


def test_program_reads_joypad(machine):
    m = machine("""
        LDA #1
        STA $4016
        LDA #0
        STA $4016
        LDX #0
    read:
        LDA $4016
        AND #1
        STA $10,X
        INX
        CPX #8
        BNE read
    done:
        JMP done
    """)
    pad = quarnel.Controller()
    pad.updateInputs([0, 1, 1, 0, 0, 1, 0, 1])
    m.nes.setController(pad, 0)
    m.run_until(m.labels["done"])
    assert list(m.mem[0x10:0x18]) == [0, 1, 1, 0, 0, 1, 0, 1]


def test_read_modify_write_on_ppudata_reads_once_and_writes_once(machine):
    # INC $2007: the read returns the buffer and moves v on; the write then
    # lands at the new v and moves it again.
    m = machine("INC $2007")
    vram = m.nes.ppuMem()
    vram[0x2000] = 0x40
    m.ppu.readBuffer = 0x41
    m.cpu.busWrite(0x2006, 0x20)
    m.cpu.busWrite(0x2006, 0x00)
    m.step()
    assert (vram[0x2000], vram[0x2001], m.ppu.v, m.ppu.readBuffer) == (0x40, 0x42, 0x2002, 0x40)
