#include "session/battery.h"

#include <cerrno>
#include <cstdio>
#include <filesystem>

#include "session/replace_file.h"
#include "session/save_dir.h"

namespace NES {

std::string batteryFilePath() { return (std::filesystem::path(defaultSaveFolder) / "ram").string(); }

int loadBatteryRam(uint8_t* ram, size_t size) {
    const std::string path = batteryFilePath();
    std::printf("load RAM file: %s\n", path.c_str());
    std::error_code ec;
    const bool exists = std::filesystem::exists(path, ec);
    std::printf("RAM file exists: %i\n", exists ? 1 : 0);
    if (!exists) return 0;
    if (const int error = refuseNonRegular(path)) return error;
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (!file) return errno ? errno : EIO;
    std::fread(ram, 1, size, file);
    const int error = std::ferror(file) ? (errno ? errno : EIO) : 0;
    std::fclose(file);
    return error;
}

int storeBatteryRam(const uint8_t* ram, size_t size) {
    // Replaced whole, so a failed write keeps the previous save.
    return replaceFile(batteryFilePath(), ram, size);
}

}  // namespace NES
