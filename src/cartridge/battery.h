// The battery file: the 8 KiB of cartridge RAM at $6000-$7FFF, kept between runs.
#pragma once
#include <string>

namespace NES {

class CPU;

// The file's path: the module-wide default save folder joined with "ram".
std::string batteryFilePath();
// Reads the file into $6000 onward, if it exists. Returns 0, or the errno
// of a file that exists but could not be read.
int loadBatteryRam(CPU& cpu);
// Writes $6000-$7FFF to the file. Returns 0, or the errno of the failure.
int storeBatteryRam(const CPU& cpu);

}  // namespace NES
