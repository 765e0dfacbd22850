#include "cpu/cpu.h"

#include <cstdio>
#include <cstring>

#include "apu/apu.h"
#include "cpu/flags.h"
#include "ppu/ppu.h"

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
    SP = 0xFF;
    P = 0x24;
    for (int i = 0; i < 256; ++i) {
        addressingRoutines[i] = nullptr;
        operationRoutines[i] = nullptr;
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

void CPU::reset() {
    cycles = 0;
    stepStartCycles = 0;
    if (ppu) ppu->totalCycles = 0;
    if (apu) {
        apu->apuCycles = 0;
        apu->samplesProduced = 0;
    }
    std::printf("Before: %04x\n", resetVectorAddr);
    std::printf("reset loc: %p, memory loc: %p\n", static_cast<void*>(&memory[resetVectorAddr]),
                static_cast<void*>(memory));
    const uint16_t folded = mirrorAddress(resetVectorAddr);
    std::printf("After: %04x\n", folded);
    std::printf("%02x %02x\n", memory[folded], memory[static_cast<uint16_t>(folded + 1)]);
    instrLength = 3;
    const uint8_t high = busRead(static_cast<uint16_t>(folded + 1));
    const uint8_t low = busRead(folded);
    PC = static_cast<uint16_t>(high << 8 | low);
    std::printf("%04x\n", PC);
}

void CPU::step() {
    stepStartCycles = cycles;
    instrLength = 1;
    const uint16_t opcodeAddress = PC;
    const uint8_t opcode = busRead(PC);

    Cell cell = static_cast<uint16_t>(PC + 1);
    pageCrossed = false;
    if (AddressingRoutine address = addressingRoutines[opcode]) cell = address(*this, cell);

    cycles += pageCrossed ? pageCrossCycles[opcode] : baseCycles[opcode];

    const bool nmi = nmiSample && (memory[0x2000] & 0x80);
    nmiSample = ppu->nmiPending;

    if (traceEnabled) printTrace(opcodeAddress, cell);

    if (OperationRoutine operation = operationRoutines[opcode]) operation(*this, cell);

    PC = static_cast<uint16_t>(PC + instrLength);

    uint16_t vector = 0;
    if (nmi && !nmiPrevious) {
        vector = nmiVectorAddr;
    } else if (irqPending && !getFlag('I')) {
        irqPending = 0;
        vector = irqVectorAddr;
    }
    if (vector) {
        push(static_cast<uint8_t>(PC >> 8));
        push(static_cast<uint8_t>(PC));
        push(P);
        setFlag('I', true);
        instrLength = 3;
        const uint8_t high = busRead(static_cast<uint16_t>(vector + 1));
        const uint8_t low = busRead(vector);
        PC = static_cast<uint16_t>(high << 8 | low);
    }
    nmiPrevious = nmi;
}

}  // namespace NES
