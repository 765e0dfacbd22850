#include "cartridge/battery.h"

#include <cerrno>
#include <cstdio>
#include <filesystem>

#include "console/replace_file.h"
#include "console/save_dir.h"
#include "cpu/cpu.h"

namespace NES {

namespace {
constexpr size_t kBatterySize = 0x2000;
constexpr uint16_t kBatteryStart = 0x6000;
}  // namespace

std::string batteryFilePath() { return (std::filesystem::path(defaultSaveFolder) / "ram").string(); }

int loadBatteryRam(CPU& cpu) {
    const std::string path = batteryFilePath();
    std::printf("load RAM file: %s\n", path.c_str());
    std::error_code ec;
    const bool exists = std::filesystem::exists(path, ec);
    std::printf("RAM file exists: %i\n", exists ? 1 : 0);
    if (!exists) return 0;
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (!file) return errno ? errno : EIO;
    std::fread(cpu.memory + kBatteryStart, 1, kBatterySize, file);
    const int error = std::ferror(file) ? (errno ? errno : EIO) : 0;
    std::fclose(file);
    return error;
}

int storeBatteryRam(const CPU& cpu) {
    // Replaced whole, so a failed write keeps the previous save.
    return replaceFile(batteryFilePath(), cpu.memory + kBatteryStart, kBatterySize);
}

}  // namespace NES
