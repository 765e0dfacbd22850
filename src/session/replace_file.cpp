/*
 * Replaces a file's whole content by writing it into a new temporary file beside the target and
 * renaming that file over the target, so the old content stays whole until the rename. replaceFile
 * follows symbolic links to the real target and refuses folders, other non-regular nodes and files
 * it cannot open for writing. It then sweeps temporaries left by ended processes before creating
 * its own, named "<target>.saving.<pid>.<counter>"; the pid in that name is what lets
 * removeStaleTemporaries ask processHasEnded whether a save may still be under way. Each platform
 * branch supplies the same helpers and its own replaceFile, and results are errno values or
 * kNotRegularFile.
 */
#include "session/replace_file.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <filesystem>

#if defined(_WIN32)
#include <io.h>
#include <windows.h>
#else
#include <signal.h>
#include <unistd.h>
#endif

#include "session/file_system.h"

namespace NES {

namespace {

// Every temporary name starts with "<target>" plus this mark, and removeStaleTemporaries matches
// on exactly that prefix.
constexpr const char* kTemporaryMark = ".saving";

#if defined(_WIN32)

// Windows: the same steps through the C runtime's wide-character calls, and
// MoveFileEx to put the new file in place of the old one (rename() there
// refuses an existing target).

int resolveLinks(std::string& path) {
    namespace fs = std::filesystem;
    // One link hop per pass; a path that is no link, or cannot be looked at, ends the walk with 0
    // and is kept as it stands, while a chain still linking after 40 hops gives ELOOP.
    for (int depth = 0;; ++depth) {
        std::error_code error;
        fs::path here = fsPath(path);
        if (!fs::is_symlink(fs::symlink_status(here, error)) || error) return 0;
        if (depth == 40) return ELOOP;
        const fs::path target = fs::read_symlink(here, error);
        if (error) return EIO;
        // A relative target counts from the link's own folder, e.g. "/a/b/link" naming "c" becomes
        // "/a/b/c".
        path = pathText(target.is_absolute() ? target : here.parent_path() / target);
    }
}

bool processHasEnded(const std::string& digits) {
    // Only 1 to 9 decimal digits are taken as a pid, so the conversion cannot throw or overflow;
    // anything else counts as a live process and its file is kept.
    if (digits.empty() || digits.size() > 9 || digits.find_first_not_of("0123456789") != std::string::npos)
        return false;
    const unsigned long pid = std::stoul(digits);
    HANDLE process = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
    // Only the invalid-parameter failure means no process has that id; any other failure, such as
    // access denied, counts as alive.
    if (!process) return ::GetLastError() == ERROR_INVALID_PARAMETER;  // no such process
    DWORD code = 0;
    const bool ended = ::GetExitCodeProcess(process, &code) && code != STILL_ACTIVE;
    ::CloseHandle(process);
    return ended;
}

unsigned long currentProcess() { return static_cast<unsigned long>(::GetCurrentProcessId()); }

int writeAll(int fd, const void* data, size_t size) {
    const char* at = static_cast<const char*>(data);
    while (size > 0) {
        // _write takes an unsigned count, so a large buffer goes in pieces of at most 0x40000000
        // bytes, e.g. 3 GiB in three calls.
        const unsigned part = size > 0x40000000 ? 0x40000000u : static_cast<unsigned>(size);
        const int written = ::_write(fd, at, part);
        if (written < 0) return errno;
        at += written;
        size -= static_cast<size_t>(written);
    }
    return 0;
}

// The errno nearest to what MoveFileEx reported.
int moveError(DWORD error) {
    switch (error) {
        case ERROR_ACCESS_DENIED:
        case ERROR_SHARING_VIOLATION:
        case ERROR_LOCK_VIOLATION: return EACCES;
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND: return ENOENT;
        case ERROR_DISK_FULL:
        case ERROR_HANDLE_DISK_FULL: return ENOSPC;
        case ERROR_NOT_SAME_DEVICE: return EXDEV;
        default: return EIO;
    }
}

#else

// The file a chain of symbolic links ends at (the path itself when it is no
// link); a dangling link gives the path the file would be created at.
int resolveLinks(std::string& path) {
    for (int depth = 0;; ++depth) {
        struct stat status;
        // A dangling final link makes lstat fail on its target, which ends the walk with that
        // target as the path to create.
        if (::lstat(path.c_str(), &status) != 0 || !S_ISLNK(status.st_mode)) return 0;
        if (depth == 40) return ELOOP;
        char link[PATH_MAX];
        // readlink does not terminate the text, so the returned length alone builds the string.
        const ssize_t length = ::readlink(path.c_str(), link, sizeof link - 1);
        if (length < 0) return errno;
        const std::string target(link, static_cast<size_t>(length));
        if (!target.empty() && target[0] == '/') {
            path = target;
        } else {
            // E.g. "dir/link" naming "x" gives "dir/x"; a bare "link" with no slash gives "x",
            // relative to the current folder.
            const size_t slash = path.rfind('/');
            path = slash == std::string::npos ? target : path.substr(0, slash + 1) + target;
        }
    }
}

bool processHasEnded(const std::string& digits) {
    if (digits.empty() || digits.size() > 9 || digits.find_first_not_of("0123456789") != std::string::npos)
        return false;
    const long pid = std::stol(digits);
    // Signal 0 only checks that the pid exists; just ESRCH means ended, so EPERM (a process of
    // another user) counts as alive.
    return pid > 0 && ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}

unsigned long currentProcess() { return static_cast<unsigned long>(::getpid()); }

int writeAll(int fd, const void* data, size_t size) {
    const char* at = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t written = ::write(fd, at, size);
        if (written < 0) {
            // An interrupted write is retried, and a partial write advances the pointer and loops
            // for the rest.
            if (errno == EINTR) continue;
            return errno;
        }
        at += written;
        size -= static_cast<size_t>(written);
    }
    return 0;
}

#endif

// Removes "<name>.saving" (the single temporary name of earlier versions)
// and "<name>.saving.<pid>.<n>" of processes that no longer exist. Files of
// live processes, this one included, may be saves under way.
void removeStaleTemporaries(const std::string& path) {
    namespace fs = std::filesystem;
    const fs::path target = fsPath(path);
    // E.g. target "/s/game.sav" gives the prefix "game.sav.saving", and the folder "/s".
    const std::string prefix = pathText(target.filename()) + kTemporaryMark;
    fs::path folder = target.parent_path();
    if (folder.empty()) folder = ".";
    std::error_code error;
    // Listing stops at the first iteration error, and removal errors are ignored, so the sweep
    // never makes the save fail.
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        const std::string name = pathText(it->path().filename());
        if (name.compare(0, prefix.size(), prefix) != 0) continue;
        const std::string rest = name.substr(prefix.size());
        // "game.sav.saving.123.7" leaves ".123.7", the second dot is at 4 and "123" is checked;
        // other endings such as "game.sav.savingX" are never removed.
        bool stale = rest.empty();
        if (!stale && rest[0] == '.') {
            const size_t dot = rest.find('.', 1);
            stale = dot != std::string::npos && processHasEnded(rest.substr(1, dot - 1));
        }
        std::error_code ignored;
        if (stale) fs::remove(it->path(), ignored);
    }
}

}  // namespace

#if defined(_WIN32)

int replaceFile(const std::string& path, const void* data, size_t size) {
    std::string target = path;
    // Resolving first makes the rename replace the file the link names while the link stays.
    if (const int error = resolveLinks(target)) return error;

    const FileInfo status = lookAt(target);
    const bool exists = status.kind != FileInfo::kMissing;
    if (exists) {
        if (status.kind == FileInfo::kFolder) return EISDIR;
        if (status.kind != FileInfo::kRegular) return kNotRegularFile;
        // Refused when the file could not be opened for writing in place
        // (read-only, or held open without sharing): the move alone would
        // not ask.
        const int probe = ::_wopen(fsPath(target).c_str(), _O_WRONLY | _O_BINARY);
        // The probe is opened without truncation and closed at once, so the existing content is
        // untouched.
        if (probe < 0) return errno;
        ::_close(probe);
    }
    removeStaleTemporaries(target);

    // One atomic counter serves every call in the process, so concurrent saves of the same target
    // get distinct names; the pid keeps processes apart.
    static std::atomic<uint64_t> counter{0};
    const std::string stem = target + kTemporaryMark + "." + std::to_string(currentProcess()) + ".";
    std::string temporary;
    int fd = -1;
    for (int attempt = 0; fd < 0; ++attempt) {
        temporary = stem + std::to_string(counter++);
        fd = ::_wopen(fsPath(temporary).c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY | _O_NOINHERIT,
                      _S_IREAD | _S_IWRITE);
        // _O_EXCL fails on an existing name; on EEXIST the next counter value is tried, up to 101
        // names in all, and any other error returns at once.
        if (fd < 0 && (errno != EEXIST || attempt == 100)) return errno;
    }
    int error = writeAll(fd, data, size);
    if (::_close(fd) != 0 && !error) error = errno;
    if (!error &&
        !::MoveFileExW(fsPath(temporary).c_str(), fsPath(target).c_str(),
                       MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        error = moveError(::GetLastError());
    // Any failure removes the temporary, leaving the target as it was.
    if (error) ::_wunlink(fsPath(temporary).c_str());
    return error;
}

#else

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
    const std::string stem = target + kTemporaryMark + "." + std::to_string(currentProcess()) + ".";
    std::string temporary;
    int fd = -1;
    for (int attempt = 0; fd < 0; ++attempt) {
        temporary = stem + std::to_string(counter++);
        fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0 && (errno != EEXIST || attempt == 100)) return errno;
    }
    // Without an existing file the new one keeps 0666 as trimmed by the umask.
    if (exists) ::fchmod(fd, status.st_mode & 07777);  // the slot keeps its permissions
    int error = writeAll(fd, data, size);
    if (::close(fd) != 0 && !error) error = errno;
    // rename replaces an existing target in one step, so readers see either the old or the new
    // file.
    if (!error && ::rename(temporary.c_str(), target.c_str()) != 0) error = errno;
    // After a failed write, close or rename, the temporary is unlinked and the target is
    // unchanged.
    if (error) ::unlink(temporary.c_str());
    return error;
}

#endif

// Callers that need a positive errno get EINVAL for kNotRegularFile (-1); other values pass
// through.
int fileErrno(int error) { return error == kNotRegularFile ? EINVAL : error; }

std::string describeFileError(int error) {
    return error == kNotRegularFile ? "not a regular file (a device, FIFO or socket)" : std::strerror(error);
}

int refuseNonRegular(const std::string& path) {
    const FileInfo::Kind kind = lookAt(path).kind;  // nothing there: opening says what is wrong
    // A folder or a missing path gives 0 here, leaving the open itself to report it.
    return kind == FileInfo::kOther ? kNotRegularFile : 0;
}

}  // namespace NES
