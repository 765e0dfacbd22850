// Files replaced whole: the slot files and the battery file.
#pragma once
#include <cstddef>
#include <string>

namespace NES {

// Writes `size` bytes as the new content of `path`, so that a failure at any
// point leaves the previous file whole: the bytes go into a temporary file
// of this call's own beside the target, which is then renamed over it.
// A symbolic link is followed (the file it names is replaced, the link
// stays); an existing file that cannot be opened for writing is refused as
// opening it would be, and so is one that is no regular file (a device, a
// FIFO, a socket: renaming over it would replace the node itself);
// temporary files of the same target left behind by a process that has ended
// are removed. Returns 0, kNotRegularFile, or the errno of the failure.
int replaceFile(const std::string& path, const void* data, size_t size);

// Not an errno: the file is no regular file, and is neither read nor written.
constexpr int kNotRegularFile = -1;
// The errno a failure reports (EINVAL for kNotRegularFile), and its text.
int fileErrno(int error);
std::string describeFileError(int error);
// 0 when `path` names a regular file or nothing (following links), else
// kNotRegularFile; looked at before opening, as a FIFO would block the open.
int refuseNonRegular(const std::string& path);

}  // namespace NES
