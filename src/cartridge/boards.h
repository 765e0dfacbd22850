// The registry of cartridge boards: one row per supported iNES mapper
// number. Everything else about a board is in its own file.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "cartridge/mapper.h"

namespace NES {

struct BoardRow {
    int32_t number;
    const char* name;
    std::unique_ptr<Mapper> (*make)();
    // The NES 2.0 submappers the board tells apart, bit n for submapper n;
    // any other is run as submapper 0, with a warning.
    uint32_t submappers = 1u;
    // The PRG-RAM the board can bank into $6000-$7FFF, in bytes.
    int32_t prgRamBytes = 8192;
    // The submappers the hardware model tells apart besides (the MMC3A's
    // and MMC6's IRQ counters).
    uint32_t hardwareSubmappers = 0;
};

// The memories every board gets: PRG-RAM at $6000-$7FFF and, without CHR
// ROM, CHR-RAM in the pattern tables. A header asking for more is warned of.
constexpr int32_t kPrgRamBytes = 8192;
constexpr int32_t kChrRamBytes = 8192;

struct BoardList {
    const BoardRow* first;
    size_t count;
    const BoardRow* begin() const { return first; }
    const BoardRow* end() const { return first + count; }
};

// The rows, by increasing number.
BoardList boards();
// The row of `number`, or null for a board the registry lacks.
const BoardRow* findBoard(int32_t number);
// "0 NROM, 1 MMC1, ...": the supported boards, for messages.
std::string supportedBoardsText();

// The board for a header's mapper number. A number the registry lacks gets a
// board with no banks at all, after the console's own line saying so.
std::unique_ptr<Mapper> makeMapper(int32_t number);

}  // namespace NES
