// Paths as the session takes them: UTF-8 text (Python's str) or, on POSIX
// systems, the bytes of the name as they are. Windows names files in UTF-16,
// so every path is turned into a file-system path, or opened, through these.
#pragma once
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>

namespace NES {

// The file-system path `path` names, and the text of one (both unchanged on
// POSIX systems; converted from and to UTF-8 on Windows).
std::filesystem::path fsPath(const std::string& path);
std::string pathText(const std::filesystem::path& path);

// std::fopen for `path`; null with errno set when it fails.
std::FILE* openFile(const std::string& path, const char* mode);

// What `path` names, following links, as stat() tells it.
struct FileInfo {
    enum Kind { kMissing, kRegular, kFolder, kOther };
    Kind kind = kMissing;
    uint64_t size = 0;
    int error = 0;  // the errno when it could not be looked at (kMissing)
};
FileInfo lookAt(const std::string& path);

}  // namespace NES
