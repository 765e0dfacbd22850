#include "session/save_dir.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "session/file_system.h"
#include "session/nes_unit.h"

namespace NES {

namespace {

uint64_t fnv1a(const std::vector<uint8_t>& bytes) {
    uint64_t hash = 0xCBF29CE484222325ull;
    for (const uint8_t byte : bytes) {
        hash ^= byte;
        hash *= 0x100000001B3ull;
    }
    return hash;
}

}  // namespace

std::string cartridgeKey(const std::string& romName, const std::vector<uint8_t>& image) {
    std::string stem = pathText(fsPath(romName).stem());
    if (stem.empty() || stem == "." || stem == "..") stem = "cartridge";
    char hash[17];
    std::snprintf(hash, sizeof hash, "%016llx", static_cast<unsigned long long>(fnv1a(image)));
    return stem + "-" + hash;
}

std::string saveFolderBase() {
    // As the XDG base directory rules have it: a relative $XDG_DATA_HOME is
    // ignored. On Windows, where neither is set as a rule, the user's local
    // application data folder comes next.
    const auto absolute = [](const char* value) { return value && value[0] && fsPath(value).is_absolute(); };
    const char* data = std::getenv("XDG_DATA_HOME");
    if (absolute(data)) return pathText(fsPath(data) / "quarnel");
#if defined(_WIN32)
    const char* local = std::getenv("LOCALAPPDATA");
    if (absolute(local)) return pathText(fsPath(local) / "quarnel");
#endif
    const char* home = std::getenv("HOME");
    if (absolute(home)) return pathText(fsPath(home) / ".local" / "share" / "quarnel");
    std::error_code ec;
    const std::filesystem::path here = std::filesystem::current_path(ec);
    return pathText((ec ? std::filesystem::path(".") : here) / "quarnel");
}

std::string defaultSaveFolder(const std::string& romName, const std::vector<uint8_t>& image) {
    return pathText(fsPath(saveFolderBase()) / cartridgeKey(romName, image));
}

}  // namespace NES

bool NESUnit::setSaveDir(const std::string& path) {
    // Existence only: a file counts as well as a folder. A failure other than
    // "not found" throws std::filesystem::filesystem_error.
    if (path.empty() || !std::filesystem::exists(NES::fsPath(path))) return false;
    saveDir = path;
    return true;
}
