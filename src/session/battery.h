// The battery file: a battery cartridge's 8 KiB of RAM at $6000-$7FFF, kept
// between runs.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

namespace NES {

// The file's path: the module-wide default save folder joined with "ram".
std::string batteryFilePath();
// Reads the file into `ram` (`size` bytes), if it exists. Returns 0, or the
// errno of a file that exists but could not be read.
int loadBatteryRam(uint8_t* ram, size_t size);
// Writes `size` bytes of `ram` to the file. Returns 0, or the errno of the failure.
int storeBatteryRam(const uint8_t* ram, size_t size);

}  // namespace NES
