#include "session/save_dir.h"

#include <cstdio>
#include <filesystem>

#include "session/nes_unit.h"

namespace NES {

const std::string defaultSaveFolder;

void defaultSaveFolderStep() { std::printf("OS not detected. No save folder created.\n"); }

}  // namespace NES

bool NESUnit::setSaveDir(const std::string& path) {
    // Existence only: a file counts as well as a folder. A failure other than
    // "not found" throws std::filesystem::filesystem_error.
    if (path.empty() || !std::filesystem::exists(std::filesystem::path(path))) return false;
    saveDir = path;
    return true;
}
