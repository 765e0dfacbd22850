// The product path's CPU bus: the memory map with its mirror folding, the
// pages read directly, register side effects, joypad ports, OAM DMA and the
// mapper hooks. The lagging PPU and APU are brought up first, as the
// console's timing policy (console/timing.h) says.
#include <cstdio>

#include "apu/apu.h"
#include "cartridge/rom.h"
#include "console/timing.h"
#include "cpu/cpu.h"
#include "ppu/ppu.h"

namespace NES {

void CPU::syncPpu() {
    if (ppuBehind) ppu->runTo(3 * static_cast<uint64_t>(stepStartCycles));
}

void CPU::mapReadPages() {
    for (int page = 0; page < 32; ++page) {
        const uint16_t start = static_cast<uint16_t>(page << 11);
        int32_t base = -1;
        if (start < 0x2000) base = 0;  // internal RAM, mirrored every 2 KiB
        // Past the APU and joypad registers: expansion, program RAM and
        // program memory, read from memory as mirrorAddress folds them.
        else if (start >= 0x4800) base = mirrorAddress(start);
        if (boardRegisterReads && start >= 0x4800 && start < 0x6000) base = -1;
        // The hardware model: $4800-$5FFF is open bus unless the board
        // serves reads there.
        if (hardware && start >= 0x4800 && start < 0x6000) base = -1;
        readPages[page] = mapperReads ? -1 : base;
    }
}

uint16_t CPU::mirrorAddress(uint16_t address) const {
    if (prgMirror && address >= 0xC000) return static_cast<uint16_t>(address - 0x4000);
    if (address >= 0x0800 && address < 0x2000) return address & 0x07FF;
    if (address >= 0x2008 && address < 0x4000) return static_cast<uint16_t>(0x2000 | (address & 7));
    return address;
}

void CPU::busWrite(uint16_t address, uint8_t value) {
    ++effects;
    const uint16_t a = mirrorAddress(address);
    if (traceEnabled) std::printf("%04x=>%02x\n", a, value);
    LazyTiming::beforeWrite(*this, a);
    switch (a) {
        case 0x2000: ppu->writeCtrl(value); break;
        case 0x2003: ppu->oamAddr = value; break;
        case 0x2004: ppu->writeOamData(value); break;
        case 0x2005: ppu->writeScroll(value); break;
        case 0x2006: ppu->writeAddr(value); break;
        case 0x2007: ppu->writeData(value); break;
        case 0x4001:
        case 0x4002:
        case 0x4003:
        case 0x4005:
        case 0x4006:
        case 0x4007:
        case 0x400A:
        case 0x400B:
        case 0x400F:
        case 0x4010:
        case 0x4011:
        case 0x4012:
        case 0x4013:
        case 0x4015:
        case 0x4017: apu->writeRegister(a, value); break;
        case 0x4014: oamDma(value); break;
        case 0x4016: strobeControllers(value); break;
        default: break;
    }
    rom->mapper->cpuWriteHook(MapperContext{this, ppu, apu}, a, value);
    if (a < 0x8000 && a != 0x2002) memory[a] = value;
}

uint8_t CPU::busRead(uint16_t address, bool notifyMapper) {
    // RAM and program memory, the common case, have no side effects.
    if ((address < 0x2000 || address >= 0x8000) && !(notifyMapper && mapperReads)) {
        if (address < 0x2000) return memory[address & 0x07FF];
        return memory[prgMirror && address >= 0xC000 ? address - 0x4000 : address];
    }
    ++effects;  // registers, and whatever a mapper watches, may change as they are read
    const uint16_t a = mirrorAddress(address);
    const bool registerRead = notifyMapper && boardRegisterReads && a >= 0x4800 && a < 0x6000;
    const bool watched = (notifyMapper && mapperReads) || registerRead;
    LazyTiming::beforeRead(*this, a, watched);
    if (registerRead) rom->mapper->publishRegister(MapperContext{this, ppu, apu}, a);
    uint8_t result;
    switch (a) {
        case 0x2002: result = ppu->readStatus(); break;
        case 0x2004: result = ppu->oam[ppu->oamAddr]; break;
        case 0x2007: result = ppu->readData(); break;
        case 0x4015: result = apu->readStatus(); break;
        case 0x4016: result = readController(0); break;
        case 0x4017: result = readController(1); break;
        default: result = memory[a]; break;
    }
    if (watched) rom->mapper->cpuReadHook(MapperContext{this, ppu, apu}, a);
    return result;
}

void CPU::strobeControllers(uint8_t value) {
    controllerStrobe = value & 1;
    if (!controllerStrobe) return;
    for (int port = 0; port < 2; ++port) {
        const uint64_t buttons = controllers[port] ? controllers[port]->load(std::memory_order_relaxed) : 0;
        uint8_t latch = 0;
        for (int i = 0; i < 8; ++i) latch |= ((buttons >> (8 * i)) & 1) << (7 - i);
        controllerShift[port] = latch;
    }
}

uint8_t CPU::readController(int port) {
    const uint8_t result = 0x40 | (controllerShift[port] >> 7);
    if (!controllerStrobe) controllerShift[port] = static_cast<uint8_t>(controllerShift[port] << 1 | 1);
    return result;
}

void CPU::oamDma(uint8_t page) {
    const uint8_t start = ppu->oamAddr;
    for (int i = 0; i < 256; ++i) {
        uint8_t b = busRead(static_cast<uint16_t>(page << 8 | i));
        const uint8_t d = static_cast<uint8_t>(i + start);
        if ((d & 3) == 2) b &= 0xE3;  // attribute bytes keep only bits 7-5 and 1-0
        ppu->oam[d] = b;
    }
    ppu->oamAddr = start;
    if (traceEnabled) {
        std::printf("New OAM: [");
        for (int i = 0; i < 256; ++i) std::printf("%02x,", ppu->oam[i]);
        std::printf("]\n");
    }
}

}  // namespace NES
