// The CPU's record and the joypads': every field of their state, once, with
// its snapshot range, for snapshots, the differential compare and the
// white-box test module (see console/snapshot.h).
#include "state/state_fields.h"
#include "cpu/cpu.h"

namespace NES {

// The joypads: the shift registers and the strobe. The buttons held belong
// to the Controller objects, not to the machine.
void CPU::joypadFields(StateFields& io) {
    io.numbers("cpu.controllerShift", controllerShift);
    io.number("cpu.controllerStrobe", controllerStrobe, uint8_t{0}, uint8_t{1});
}

void CPU::fields(StateFields& io) {
    io.number("cpu.A", A);
    io.number("cpu.X", X);
    io.number("cpu.Y", Y);
    io.number("cpu.SP", SP);
    io.number("cpu.P", P);
    io.number("cpu.PC", PC);
    io.number("cpu.instrLength", instrLength, uint8_t{1}, uint8_t{3});
    io.number("cpu.cycles", cycles, int64_t{0}, kMaxCycles);
    io.number("cpu.nmiSample", nmiSample, uint8_t{0}, uint8_t{1});
    io.number("cpu.irqPending", irqPending, uint8_t{0}, uint8_t{1});
    io.number("cpu.nmiPrevious", nmiPrevious, uint8_t{0}, uint8_t{1});
    joypadFields(io);
    io.number("cpu.uxromBank", uxromBank);
    io.foundIn(BlockSource::Prg).block("cpu.memory", memory);
    if (hardware) {
        io.number("cpu.openBus", openBus);
        io.number("cpu.nmiLineSeen", nmiLineSeen, uint8_t{0}, uint8_t{1});
        io.number("cpu.nmiEdge", nmiEdge, uint8_t{0}, uint8_t{1});
        io.number("cpu.jammed", jammed, uint8_t{0}, uint8_t{1});
        io.number("cpu.oamDmaPending", oamDmaPending, uint8_t{0}, uint8_t{1});
        io.number("cpu.oamDmaPage", oamDmaPage);
        io.number("cpu.lastWriteCycle", lastWriteCycle, int64_t{-2}, kMaxCycles);
        io.numbers("cpu.joypadReadCycle", joypadReadCycle, int64_t{-2}, kMaxCycles);
        io.numbers("cpu.joypadLast", joypadLast, uint8_t{0}, uint8_t{1});
        // Worked out again from the units at the next poll and read.
        pollCycle = dmaCycle = 0;
    }
    // Set from the console's clock and the cartridge, and by tests.
    io.setting().number("cpu.clockSpeed", clockSpeed);
    io.setting().number("cpu.traceEnabled", traceEnabled);
    io.setting().number("cpu.nmiVectorAddr", nmiVectorAddr);
    io.setting().number("cpu.resetVectorAddr", resetVectorAddr);
    io.setting().number("cpu.irqVectorAddr", irqVectorAddr);
}

}  // namespace NES
