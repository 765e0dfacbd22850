// Test oracle, built only into the test module: the literal models the
// fast paths are checked against (the CPU through its first routine
// tables, the PPU one dot at a time, the APU one cycle at a time with the
// product's event rules), written for plainness, with no caches and no
// catch-up; and the field-by-field compare of two units.
#pragma once
#include <string>

class NESUnit;

namespace NES {

class CPU;
struct PPU;
struct APU;

namespace reference {

// One PPU dot, reading PPUCTRL and PPUMASK afresh. True when the dot ended a
// frame (then `frameCount` has just increased).
bool ppuDot(PPU& ppu);
// One APU cycle: frame sequencer, channels, DMC fetch and the due sample.
void apuCycle(APU& apu);
// One CPU cycle of the hardware model's APU: frame counter, timers, the
// DMC's own fetch when it reads for itself, and the due sample.
void apuHardwareCycle(APU& apu);
// One CPU instruction as the first, table-driven CPU ran it: addressing and
// operation routines through tables, every access through the bus.
void referenceCpuStep(CPU& cpu);
// Its opcode table: whether an opcode has an addressing and an operation
// routine, its mnemonic and mode name (null where it has none).
bool referenceHasAddressing(int opcode);
bool referenceHasOperation(int opcode);
const char* referenceMnemonic(int opcode);
const char* referenceModeName(int opcode);
// One instruction of the unit on the reference CPU, then the APU cycle by
// cycle and the PPU dot by dot up to it; the frame callback runs where
// NESUnit::step runs it.
void unitStep(NESUnit& unit);
// One instruction of a hardware-model unit on the cycle CPU with no lag:
// the PPU dot by dot and the APU cycle by cycle before every bus cycle,
// then both up to the instruction's end.
void hardwareUnitStep(NESUnit& unit);

// The first field in which two units differ ("" when none), with both
// values. Registers, counters, CPU memory, PPU memory, sprite memory and the
// sprite line state; with `picture`, also the picture and the colour cache;
// with `audio`, the APU's state and, with `picture`, its sample buffers.
// Without `withPpu` (a fast unit whose PPU lags), no PPU field, no mapper
// state and not PPUSTATUS in CPU memory.
std::string firstDifference(NESUnit& fast, NESUnit& literal, bool picture, bool audio, bool withPpu = true);

}  // namespace reference
}  // namespace NES
