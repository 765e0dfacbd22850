// The slot layout of the machine: registers, CPU memory, PPU memory and the
// board's block, 82189 bytes with no header.
#include <cstring>

#include "console/console.h"

namespace NES {

namespace {

constexpr int kRegisters = 13;              // P, A, X, Y, SP, then PC as 8 bytes
constexpr int kMemoryAt = kRegisters;       // 65536 bytes of CPU memory
constexpr int kVramAt = kMemoryAt + 65536;  // 16384 bytes of PPU memory
constexpr int kBlockAt = kVramAt + 16384;   // the board's 256-byte block
static_assert(kBlockAt + kStateBlockSize == kSaveStateSize, "save-state layout");

}  // namespace

void Console::writeSlot(uint8_t* file) {
    const CPU& c = *cpu;
    const uint8_t registers[5] = {c.P, c.A, c.X, c.Y, c.SP};
    std::memcpy(file, registers, 5);
    const int64_t pc = c.PC;
    for (int i = 0; i < 8; ++i) file[5 + i] = static_cast<uint8_t>(static_cast<uint64_t>(pc) >> (8 * i));
    std::memcpy(&file[kMemoryAt], c.memory, 65536);
    std::memcpy(&file[kVramAt], ppu->vram, 16384);
    rom->mapper->writeStateBlock(MapperContext{cpu.get(), ppu.get(), apu.get()}, &file[kBlockAt]);
}

uint64_t Console::slotPc(const uint8_t* file) {
    uint64_t pc = 0;
    for (int i = 0; i < 8; ++i) pc |= uint64_t{file[5 + i]} << (8 * i);
    return pc;
}

void Console::readSlot(const uint8_t* file) {
    CPU& c = *cpu;
    c.P = file[0];
    c.A = file[1];
    c.X = file[2];
    c.Y = file[3];
    c.SP = file[4];
    c.PC = static_cast<uint16_t>(slotPc(file));
    std::memcpy(c.memory, &file[kMemoryAt], 65536);
    std::memcpy(ppu->vram, &file[kVramAt], 16384);
    rom->mapper->readStateBlock(MapperContext{cpu.get(), ppu.get(), apu.get()}, &file[kBlockAt]);
    // The board's block may set the PPU's counters back to a time whose
    // picture a snapshot packed.
    forgetSnapshotPictures();
}

}  // namespace NES
