// The hardware model's stepping: one instruction, or instructions until a
// frame begins or the CPU reaches a cycle.
//
// For now the hardware model runs the standard interpreter, an instruction
// at a time with the PPU and APU caught up after each, its register
// accesses going to the units' hardware entry points (console/bus.cpp); the
// APU's IRQ output is sampled as a level after each instruction.
#include "console/console.h"
#include "console/timing.h"

namespace NES {

namespace {

// Until the hardware CPU performs the DMC's DMA, the DMC reads its bytes
// itself (APU::dmcReadsItself); this switch goes when the CPU halts for it.
constexpr bool kDmcReadsItself = true;

void sampleIrq(CPU& c) {
    c.apu->runHardware(c.cycles);
    if (c.apu->irqLine()) c.irqPending = 1;
}

}  // namespace

void Console::stepHardware() {
    apu->dmcReadsItself = kDmcReadsItself;
    advance();
    sampleIrq(*cpu);
}

bool Console::runSliceHardware(int64_t until) {
    apu->dmcReadsItself = kDmcReadsItself;
    const uint64_t frame = ppu->frameCount;
    do {
        advance();
        sampleIrq(*cpu);
    } while (ppu->frameCount == frame && cpu->cycles < until);
    return ppu->frameCount != frame;
}

}  // namespace NES
