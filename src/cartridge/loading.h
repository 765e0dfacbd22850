// Power-on placement of the cartridge's banks into the CPU's memory image
// and the PPU's pattern memory.
#pragma once
#include <cstddef>
#include <cstdint>

namespace NES {

class CPU;
struct PPU;
struct ROM;

// Clears the memory image, links the cartridge, resolves the board's CPU
// facts, loads its battery RAM and has the board place its PRG banks. Returns 0, or the errno of a battery file that
// exists but could not be read.
int loadCartridgeIntoCpu(CPU& cpu, ROM& rom);
// Links the cartridge, resolves the board's PPU capabilities, sets the
// header's mirroring and places the 8 KiB CHR bank at PPU::chrBank (or
// makes pattern memory the CHR RAM).
void loadCartridgeIntoPpu(PPU& ppu, ROM& rom);

// Copies `length` bytes of the PRG bank at `kib` KiB to CPU address `target`.
void copyPrgBank(CPU& cpu, uint16_t target, int64_t kib, size_t length);
// Copies `length` bytes of CHR (ROM, or the CHR RAM itself) from the bank at
// `kib` KiB into pattern memory at `target`.
void copyChrBank(PPU& ppu, uint16_t target, int64_t kib, size_t length);
// KiB number of the last `kib` KiB of the PRG data.
int64_t lastPrgBank(const ROM& rom, int64_t kib);

}  // namespace NES
