// Reading a cartridge image from a path, as hosts take it.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

// The whole file at `path`, looked at before it is opened: FileError (with
// the errno) when it cannot be opened or read, std::invalid_argument for a
// device, FIFO or socket, or a file larger than any iNES image.
std::vector<uint8_t> readRomFile(const std::string& path);
