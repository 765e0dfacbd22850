#include "session/replace_file.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <filesystem>

namespace NES {

namespace {

constexpr const char* kTemporaryMark = ".saving";

// The file a chain of symbolic links ends at (the path itself when it is no
// link); a dangling link gives the path the file would be created at.
int resolveLinks(std::string& path) {
    for (int depth = 0;; ++depth) {
        struct stat status;
        if (::lstat(path.c_str(), &status) != 0 || !S_ISLNK(status.st_mode)) return 0;
        if (depth == 40) return ELOOP;
        char link[PATH_MAX];
        const ssize_t length = ::readlink(path.c_str(), link, sizeof link - 1);
        if (length < 0) return errno;
        const std::string target(link, static_cast<size_t>(length));
        if (!target.empty() && target[0] == '/') {
            path = target;
        } else {
            const size_t slash = path.rfind('/');
            path = slash == std::string::npos ? target : path.substr(0, slash + 1) + target;
        }
    }
}

bool processHasEnded(const std::string& digits) {
    if (digits.empty() || digits.size() > 9 || digits.find_first_not_of("0123456789") != std::string::npos)
        return false;
    const long pid = std::stol(digits);
    return pid > 0 && ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}

// Removes "<name>.saving" (the single temporary name of earlier versions)
// and "<name>.saving.<pid>.<n>" of processes that no longer exist. Files of
// live processes, this one included, may be saves under way.
void removeStaleTemporaries(const std::string& path) {
    namespace fs = std::filesystem;
    const fs::path target(path);
    const std::string prefix = target.filename().string() + kTemporaryMark;
    fs::path folder = target.parent_path();
    if (folder.empty()) folder = ".";
    std::error_code error;
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        const std::string name = it->path().filename().string();
        if (name.compare(0, prefix.size(), prefix) != 0) continue;
        const std::string rest = name.substr(prefix.size());
        bool stale = rest.empty();
        if (!stale && rest[0] == '.') {
            const size_t dot = rest.find('.', 1);
            stale = dot != std::string::npos && processHasEnded(rest.substr(1, dot - 1));
        }
        std::error_code ignored;
        if (stale) fs::remove(it->path(), ignored);
    }
}

int writeAll(int fd, const void* data, size_t size) {
    const char* at = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t written = ::write(fd, at, size);
        if (written < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        at += written;
        size -= static_cast<size_t>(written);
    }
    return 0;
}

}  // namespace

int replaceFile(const std::string& path, const void* data, size_t size) {
    std::string target = path;
    if (const int error = resolveLinks(target)) return error;

    struct stat status;
    const bool exists = ::stat(target.c_str(), &status) == 0;
    if (exists) {
        if (S_ISDIR(status.st_mode)) return EISDIR;
        if (!S_ISREG(status.st_mode)) return kNotRegularFile;
        // Refused when the file could not be opened for writing in place
        // (read-only, or not the user's): the rename alone would not ask.
        const int probe = ::open(target.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (probe < 0) return errno;
        ::close(probe);
    }
    removeStaleTemporaries(target);

    static std::atomic<uint64_t> counter{0};
    const std::string stem = target + kTemporaryMark + "." + std::to_string(::getpid()) + ".";
    std::string temporary;
    int fd = -1;
    for (int attempt = 0; fd < 0; ++attempt) {
        temporary = stem + std::to_string(counter++);
        fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0 && (errno != EEXIST || attempt == 100)) return errno;
    }
    if (exists) ::fchmod(fd, status.st_mode & 07777);  // the slot keeps its permissions
    int error = writeAll(fd, data, size);
    if (::close(fd) != 0 && !error) error = errno;
    if (!error && ::rename(temporary.c_str(), target.c_str()) != 0) error = errno;
    if (error) ::unlink(temporary.c_str());
    return error;
}

int fileErrno(int error) { return error == kNotRegularFile ? EINVAL : error; }

std::string describeFileError(int error) {
    return error == kNotRegularFile ? "not a regular file (a device, FIFO or socket)" : std::strerror(error);
}

int refuseNonRegular(const std::string& path) {
    struct stat status;
    if (::stat(path.c_str(), &status) != 0) return 0;  // nothing there: opening says what is wrong
    return S_ISREG(status.st_mode) || S_ISDIR(status.st_mode) ? 0 : kNotRegularFile;
}

}  // namespace NES
