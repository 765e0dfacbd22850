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
// opening it would be; temporary files of the same target left behind by a
// process that has ended are removed. Returns 0, or the errno of the failure.
int replaceFile(const std::string& path, const void* data, size_t size);

}  // namespace NES
