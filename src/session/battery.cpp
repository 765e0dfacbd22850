#include "session/battery.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "cartridge/mapper.h"
#include "session/file_system.h"
#include "session/replace_file.h"

namespace NES {

std::string batteryFilePath(const std::string& folder, const char* file) { return pathText(fsPath(folder) / file); }

int loadBatteryRam(const std::string& folder, uint8_t* ram, size_t size, bool quiet, const char* name) {
    const std::string path = batteryFilePath(folder, name);
    const bool isRam = std::strcmp(name, "ram") == 0;
    if (!quiet) std::printf("load %s file: %s\n", isRam ? "RAM" : name, path.c_str());
    std::error_code ec;
    const bool exists = std::filesystem::exists(fsPath(path), ec);
    if (!quiet) std::printf("%s file exists: %i\n", isRam ? "RAM" : name, exists ? 1 : 0);
    if (!exists) return 0;
    if (const int error = refuseNonRegular(path)) return error;
    std::FILE* file = openFile(path, "rb");
    if (!file) return errno ? errno : EIO;
    std::fread(ram, 1, size, file);
    const int error = std::ferror(file) ? (errno ? errno : EIO) : 0;
    std::fclose(file);
    return error;
}

int storeBatteryRam(const std::string& folder, const uint8_t* ram, size_t size, const char* file) {
    std::error_code ec;
    if (!folder.empty() && !std::filesystem::exists(fsPath(folder), ec)) {
        std::filesystem::create_directories(fsPath(folder), ec);
        if (ec) return ec.value();
    }
    // Replaced whole, so a failed write keeps the previous save.
    return replaceFile(batteryFilePath(folder, file), ram, size);
}

int storeBatteryStores(const std::string& folder, Mapper& board, CPU& cpu, const char*& failedFile) {
    BatteryStore stores[kMaxBatteryStores];
    const int count = board.batteryStores(cpu, stores);
    for (int i = 0; i < count; ++i) {
        if (const int error = storeBatteryRam(folder, stores[i].bytes, stores[i].size, stores[i].file)) {
            failedFile = stores[i].file;
            return error;
        }
    }
    return 0;
}

}  // namespace NES
