// The hardware model's PPU. For now it runs as the standard PPU does: its
// dot-exact model replaces these.
#include <cstdint>

#include "cpu/cpu.h"
#include "ppu/ppu.h"

namespace NES {

bool PPU::runHardware(uint64_t until) { return run(until); }

uint8_t PPU::hardwareRead(uint16_t reg) {
    switch (reg & 7) {
        case 2: return readStatus();
        case 4: return oam[oamAddr];
        case 7: return readData();
        default: return cpu->memory[0x2000 | (reg & 7)];
    }
}

void PPU::hardwareWrite(uint16_t reg, uint8_t value) {
    switch (reg & 7) {
        case 0: writeCtrl(value); break;
        case 3: oamAddr = value; break;
        case 4: writeOamData(value); break;
        case 5: writeScroll(value); break;
        case 6: writeAddr(value); break;
        case 7: writeData(value); break;
        default: break;
    }
    if ((reg & 7) != 2) cpu->memory[0x2000 | (reg & 7)] = value;
}

bool PPU::nmiLine() const { return nmiPending != 0 && (cpu->memory[0x2000] & 0x80) != 0; }

uint64_t PPU::nextInterruptDot() const { return nextVisibleDot(); }

}  // namespace NES
