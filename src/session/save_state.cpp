// Save-state slot files: the console's slot layout (console/slot.cpp) as a
// file named by its slot number in the save folder.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <vector>

#include "session/file_system.h"
#include "session/nes_unit.h"
#include "session/replace_file.h"

namespace {

[[noreturn]] void fileError(int error, const std::string& path, const std::string& doing) {
    throw FileError(error, path,
                    "cannot " + doing + " save state file '" + path + "': " + NES::describeFileError(error));
}

}  // namespace

std::string NESUnit::stateFilePath(int32_t slot) const {
    return NES::pathText(NES::fsPath(saveDir) / std::to_string(slot));
}

void NESUnit::saveState(int32_t slot) {
    const std::string path = stateFilePath(slot);
    std::vector<uint8_t> file(NES::kSaveStateSize, 0);
    withMachine("saveState", [&] { writeSlot(file.data()); });
    // The cartridge's own folder is made by the first file written into it.
    if (!cartridgeFolder.empty() && saveDir == cartridgeFolder) {
        std::error_code ec;
        if (!std::filesystem::exists(NES::fsPath(saveDir), ec))
            std::filesystem::create_directories(NES::fsPath(saveDir), ec);
        if (ec) fileError(ec.value(), path, "write");
    }
    // Written beside the slot and renamed over it: a failed save leaves the
    // slot's previous file whole, and two saves of one slot never mix.
    if (const int error = NES::replaceFile(path, file.data(), file.size())) fileError(error, path, "write");
}

bool NESUnit::loadState(int32_t slot) {
    const std::string path = stateFilePath(slot);
    // Throws std::filesystem::filesystem_error for failures other than "not found".
    if (!std::filesystem::exists(NES::fsPath(path))) return false;
    // Looked at before opening: a FIFO would block the open, a device never
    // end, and a file of another size is no slot of this layout.
    if (const int error = NES::refuseNonRegular(path)) fileError(error, path, "read");
    std::error_code sizeError;
    const uintmax_t size = std::filesystem::file_size(NES::fsPath(path), sizeError);
    if (!sizeError && size != static_cast<uintmax_t>(NES::kSaveStateSize))
        throw std::invalid_argument("save state file for slot " + std::to_string(slot) + " ('" + path + "') is " +
                                    std::to_string(size) + " bytes, expected " + std::to_string(NES::kSaveStateSize));

    std::FILE* in = NES::openFile(path, "rb");
    if (!in) fileError(errno, path, "open");
    std::vector<uint8_t> file(NES::kSaveStateSize);
    const size_t got = std::fread(file.data(), 1, file.size(), in);
    const int error = std::ferror(in) ? (errno ? errno : EIO) : 0;
    std::fclose(in);
    if (error) fileError(error, path, "read");

    // Check the whole file before applying any of it.
    if (got < file.size())
        throw std::invalid_argument("save state file for slot " + std::to_string(slot) + " ('" + path + "') is " +
                                    std::to_string(got) + " bytes, expected " + std::to_string(NES::kSaveStateSize));
    const uint64_t pc = slotPc(file.data());
    if (pc > 0xFFFF)
        throw std::invalid_argument("save state file for slot " + std::to_string(slot) + " ('" + path + "') holds PC " +
                                    std::to_string(static_cast<int64_t>(pc)) + ", outside 0-65535");
    withMachine("loadState", [&] { readSlot(file.data()); });
    return true;
}
