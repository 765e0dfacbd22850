// The product path's CPU: construction, the status flags by letter, reset
// (printing where it found the reset vector), and the interpreter: one
// instruction per step through the compile-time decode, and runUntil, which
// the frame loop drives and which skips the passes of exact wait loops.
#include "cpu/cpu.h"

#include <cstring>

#include "cpu/flags.h"

namespace NES {

CPU::CPU() {
    clockSpeed = 1789773;
    controllerShift[0] = controllerShift[1] = 0;
    nmiVectorAddr = 0xFFFA;
    resetVectorAddr = 0xFFFC;
    irqVectorAddr = 0xFFFE;
    cycles = 0;
    std::memset(memory, 0, sizeof memory);
    rom = nullptr;
    nmiSample = irqPending = nmiPrevious = controllerStrobe = traceEnabled = 0;
    uxromBank = 0;
    mapReadPages();
    SP = 0xFF;
    P = 0x24;
    for (int i = 0; i < 256; ++i) {
        mnemonics[i] = nullptr;
        modeNames[i] = nullptr;
        baseCycles[i] = pageCrossCycles[i] = 0;
    }
    buildOpcodeTable();
    loadCycleTables();
}

bool CPU::getFlag(char letter) const { return (P & flagMask(letter)) != 0; }

void CPU::setFlag(char letter, bool value) {
    const uint8_t mask = flagMask(letter);
    P = value ? (P | mask) : (P & ~mask);
}

}  // namespace NES
