// Save-state slot files: registers, CPU memory, PPU memory and the mapper's
// state block, 82189 bytes with no header.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <vector>

#include "console/nes_unit.h"
#include "console/replace_file.h"

namespace {

constexpr int kRegisters = 13;                           // P, A, X, Y, SP, then PC as 8 bytes
constexpr int kMemoryAt = kRegisters;                    // 65536 bytes of CPU memory
constexpr int kVramAt = kMemoryAt + 65536;               // 16384 bytes of PPU memory
constexpr int kBlockAt = kVramAt + 16384;                // the mapper's 256-byte block
static_assert(kBlockAt + NES::kStateBlockSize == kSaveStateSize, "save-state layout");

[[noreturn]] void fileError(int error, const std::string& path, const std::string& doing) {
    throw FileError(error, path, "cannot " + doing + " save state file '" + path + "': " + std::strerror(error));
}

}  // namespace

std::string NESUnit::stateFilePath(int32_t slot) const {
    return (std::filesystem::path(saveDir) / std::to_string(slot)).string();
}

void NESUnit::saveState(int32_t slot) {
    const std::string path = stateFilePath(slot);
    std::vector<uint8_t> file(kSaveStateSize, 0);
    withMachine("saveState", [&] {
        const NES::CPU& c = *cpu;
        const uint8_t registers[5] = {c.P, c.A, c.X, c.Y, c.SP};
        std::memcpy(file.data(), registers, 5);
        const int64_t pc = c.PC;
        for (int i = 0; i < 8; ++i) file[5 + i] = static_cast<uint8_t>(static_cast<uint64_t>(pc) >> (8 * i));
        std::memcpy(&file[kMemoryAt], c.memory, 65536);
        std::memcpy(&file[kVramAt], ppu->vram, 16384);
        rom->mapper->writeStateBlock(NES::MapperContext{cpu.get(), ppu.get(), apu.get()}, &file[kBlockAt]);
    });
    // Written beside the slot and renamed over it: a failed save leaves the
    // slot's previous file whole, and two saves of one slot never mix.
    if (const int error = NES::replaceFile(path, file.data(), file.size())) fileError(error, path, "write");
}

bool NESUnit::loadState(int32_t slot) {
    const std::string path = stateFilePath(slot);
    // Throws std::filesystem::filesystem_error for failures other than "not found".
    if (!std::filesystem::exists(std::filesystem::path(path))) return false;

    std::FILE* in = std::fopen(path.c_str(), "rb");
    if (!in) fileError(errno, path, "open");
    std::vector<uint8_t> file(kSaveStateSize);
    const size_t got = std::fread(file.data(), 1, file.size(), in);
    const int error = std::ferror(in) ? (errno ? errno : EIO) : 0;
    std::fclose(in);
    if (error) fileError(error, path, "read");

    // Check the whole file before applying any of it.
    if (got < file.size())
        throw std::invalid_argument("save state file for slot " + std::to_string(slot) + " ('" + path + "') is " +
                                    std::to_string(got) + " bytes, expected " + std::to_string(kSaveStateSize));
    uint64_t pc = 0;
    for (int i = 0; i < 8; ++i) pc |= uint64_t{file[5 + i]} << (8 * i);
    if (pc > 0xFFFF)
        throw std::invalid_argument("save state file for slot " + std::to_string(slot) + " ('" + path +
                                    "') holds PC " + std::to_string(static_cast<int64_t>(pc)) +
                                    ", outside 0-65535");
    withMachine("loadState", [&] {
        NES::CPU& c = *cpu;
        c.P = file[0];
        c.A = file[1];
        c.X = file[2];
        c.Y = file[3];
        c.SP = file[4];
        c.PC = static_cast<uint16_t>(pc);
        std::memcpy(c.memory, &file[kMemoryAt], 65536);
        std::memcpy(ppu->vram, &file[kVramAt], 16384);
        rom->mapper->readStateBlock(NES::MapperContext{cpu.get(), ppu.get(), apu.get()}, &file[kBlockAt]);
    });
    return true;
}
