#include "session/file_system.h"

#include <cerrno>

#include <sys/stat.h>
#include <sys/types.h>

namespace NES {

#if defined(_WIN32)

std::filesystem::path fsPath(const std::string& path) { return std::filesystem::u8path(path); }

std::string pathText(const std::filesystem::path& path) { return path.u8string(); }

std::FILE* openFile(const std::string& path, const char* mode) {
    const std::wstring wideMode(mode, mode + std::char_traits<char>::length(mode));
    return ::_wfopen(fsPath(path).c_str(), wideMode.c_str());
}

FileInfo lookAt(const std::string& path) {
    FileInfo info;
    struct _stat64 status;
    if (::_wstat64(fsPath(path).c_str(), &status) != 0) {
        info.error = errno;
        return info;
    }
    const unsigned type = status.st_mode & _S_IFMT;
    info.kind = type == _S_IFREG ? FileInfo::kRegular : type == _S_IFDIR ? FileInfo::kFolder : FileInfo::kOther;
    info.size = static_cast<uint64_t>(status.st_size);
    return info;
}

#else

std::filesystem::path fsPath(const std::string& path) { return std::filesystem::path(path); }

std::string pathText(const std::filesystem::path& path) { return path.string(); }

std::FILE* openFile(const std::string& path, const char* mode) { return std::fopen(path.c_str(), mode); }

FileInfo lookAt(const std::string& path) {
    FileInfo info;
    struct stat status;
    if (::stat(path.c_str(), &status) != 0) {
        info.error = errno;
        return info;
    }
    info.kind = S_ISREG(status.st_mode) ? FileInfo::kRegular
        : S_ISDIR(status.st_mode)       ? FileInfo::kFolder
                                        : FileInfo::kOther;
    info.size = static_cast<uint64_t>(status.st_size);
    return info;
}

#endif

}  // namespace NES
