// The hardware model's CPU bus: the memory map with the open bus, the
// joypads as their shift registers are clocked, the register side effects
// through the units' hardware entry points, and the catch-ups the timing
// policy (console/hardware_timing.h) asks for before them.
#include <algorithm>
#include <climits>

#include "apu/apu.h"
#include "cartridge/rom.h"
#include "console/hardware_timing.h"
#include "cpu/cpu.h"
#include "ppu/ppu.h"

namespace NES {

namespace {

// The PPU run to `dot` (if behind it), a frame end on the way noted for
// the frame loop, and its NMI output fed to the edge detector.
void runPpuTo(CPU& c, uint64_t dot) {
    PPU& p = *c.ppu;
    while (p.totalCycles < dot) {
        if (p.runHardware(dot)) c.frameEnded = true;
    }
}

void feedNmi(CPU& c) { c.hardwareFeedNmi(); }

}  // namespace

void CPU::hardwareFeedNmi() {
    if (!ppu->nmiLine()) {
        nmiLineSeen = 0;
        return;
    }
    if (nmiLineSeen) return;
    // The edge detector samples the line once a CPU cycle, at dot
    // 3m + kPollPhase. The VBL flag set since the last sample is not seen
    // yet: a $2002 read or an NMI-disabling $2000 write before the next one
    // loses the NMI (vbl_nmi_timing's 6.nmi_disable: 0 or 1 dots after the
    // flag). The flag rises as dot 1 of line 241 runs.
    if (ppu->scanline == 241 && ppu->cycle >= 2 && ppu->cycle < 5) {
        const uint64_t sinceRise = static_cast<uint64_t>(ppu->cycle - 2);
        const uint64_t sinceSample = (ppu->totalCycles + 3 - kPollPhase) % 3;
        if (sinceSample > sinceRise) return;
    }
    nmiLineSeen = 1;
    nmiEdge = 1;
}

void CPU::hardwareRefresh() {
    const uint64_t dot = ppu->nextInterruptDot();
    int64_t poll = INT64_MAX;
    if (dot < uint64_t{1} << 62) {
        // The first poll (made before cycle k, seeing dot 3(k - 1) +
        // kPollPhase) at or past the dot.
        const int64_t d = static_cast<int64_t>(dot) - static_cast<int64_t>(kPollPhase);
        poll = (d <= 0 ? 0 : (d + 2) / 3) + 1;
    }
    // The poll after the APU's cycle that raises the line (run whole by then).
    const int64_t irq = apu->nextIrqCycle();
    if (irq < INT64_MAX) poll = std::min(poll, irq);
    pollCycle = poll;
    dmaCycle = oamDmaPending ? 0 : apu->nextDmcDmaCycle();
    apuIrq = apu->irqLine() ? 1 : 0;
}

void CPU::hardwareSyncPpu() {
    runPpuTo(*this, 3 * static_cast<uint64_t>(cycles) + kPpuPhase);
    feedNmi(*this);
}

void CPU::hardwareSyncApu() {
    apu->runHardware(cycles);
    hardwareRefresh();
}

void CPU::hardwarePollSync() {
    // The lines as they stand at the end of the cycle before this one: the
    // PPU to that cycle's sample of the NMI line, the APU through that whole
    // cycle, whose IRQ output the level detector samples in its second half
    // (as a $4015 read in it sees the flags).
    const int64_t previous = cycles - 1;
    runPpuTo(*this, 3 * static_cast<uint64_t>(previous) + kPollPhase);
    feedNmi(*this);
    apu->runHardware(cycles);
    hardwareRefresh();
}

void CPU::hardwareSettle() {
    runPpuTo(*this, 3 * static_cast<uint64_t>(cycles));
    feedNmi(*this);
    apu->runHardware(cycles);
    hardwareRefresh();
}

uint8_t CPU::hardwareRead(uint16_t address) {
    if (address < 0x2000) return memory[address & 0x07FF];  // a board that watches every read
    const MapperContext context{this, ppu, apu};
    uint8_t value;
    if (address < 0x4000) {
        hardwareSyncPpu();
        value = ppu->hardwareRead(address & 7);
        feedNmi(*this);
        hardwareRefresh();
    } else if (address < 0x4020) {
        if (address == 0x4015) {
            hardwareSyncApu();
            // The APU leaves bit 5 undriven.
            value = static_cast<uint8_t>((apu->hardwareReadStatus() & ~0x20) | (openBus & 0x20));
            hardwareRefresh();
        } else if (address == 0x4016 || address == 0x4017) {
            const int port = address & 1;
            // While the strobe is high the registers reload all the time:
            // they show the first button.
            if (controllerStrobe) strobeControllers(1);
            // The port's register shifts when its read ends; back-to-back
            // reads (a DMA's repeated cycles) are one read to it.
            uint8_t bit;
            if (joypadReadCycle[port] == cycles - 1) {
                bit = joypadLast[port];
            } else {
                bit = controllerShift[port] >> 7;
                if (!controllerStrobe) controllerShift[port] = static_cast<uint8_t>(controllerShift[port] << 1 | 1);
            }
            joypadLast[port] = bit;
            joypadReadCycle[port] = cycles;
            // Bits 0-4 are driven (the expansion lines read 0), 5-7 are open.
            value = static_cast<uint8_t>((openBus & 0xE0) | bit);
        } else {
            value = openBus;  // write-only registers
        }
    } else if (address < 0x6000) {
        if (!(boardRegisterReads && address >= 0x4800)) return openBus;
        hardwareSyncPpu();
        rom->mapper->publishRegister(context, address);
        value = memory[address];
        rom->mapper->cpuReadHook(context, address);
        hardwareRefresh();
        return value;
    } else {
        value = memory[mirrorAddress(address)];
    }
    if (mapperReads) {
        hardwareSyncPpu();
        rom->mapper->cpuReadHook(context, address);
        hardwareRefresh();
    }
    return value;
}

void CPU::hardwareWrite(uint16_t address, uint8_t value) {
    const uint16_t a = mirrorAddress(address);
    const MapperContext context{this, ppu, apu};
    if (a < 0x4000) {
        hardwareSyncPpu();
        const bool lineBefore = ppu->nmiLine();
        ppu->hardwareWrite(a & 7, value);
        // A PPUCTRL write that raises the NMI line in vblank: the detector
        // sees it at this cycle's sample, if the flag is still set then
        // (ppu_vbl_nmi's 07-nmi_on_timing, at the flag's clearing).
        if (!lineBefore && ppu->nmiLine()) runPpuTo(*this, 3 * static_cast<uint64_t>(cycles) + kPollPhase);
        feedNmi(*this);
        rom->mapper->cpuWriteHook(context, a, value);
    } else if (a < 0x4018) {
        if (a == 0x4014) {
            oamDmaPage = value;
            oamDmaPending = 1;
        } else if (a == 0x4016) {
            // The registers hold the buttons as they were when the strobe
            // fell.
            if (controllerStrobe && !(value & 1)) strobeControllers(1);
            strobeControllers(value);
        } else {
            hardwareSyncApu();
            apu->hardwareWrite(a, value);
        }
        memory[a] = value;
        rom->mapper->cpuWriteHook(context, a, value);
    } else {
        // A board's registers: its dot hooks and IRQ run up to here first;
        // its sound chip, or a bank switch under a DMC fetch, with the APU
        // up to here.
        const bool boardRegister = a >= 0x8000 || (boardLowRegisters && a < 0x8000);
        if (boardRegister) hardwareSyncPpu();
        const bool soundRegister = boardSound && (a >= 0x8000 || (boardLowRegisters && a < 0x6000));
        const bool apuToo = soundRegister || apu->dmcMayFetch();
        if (apuToo) apu->runHardware(cycles);
        rom->mapper->cpuWriteHook(context, a, value);
        if (a < 0x8000) memory[a] = value;
        lastWriteCycle = cycles;
        // A board register may move its IRQ; plain RAM changes nothing.
        if (boardRegister || apuToo) hardwareRefresh();
        return;
    }
    lastWriteCycle = cycles;
    hardwareRefresh();
}

}  // namespace NES
