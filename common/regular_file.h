// Opening an input that must be a regular file. A FIFO would block open()
// until a writer came, and a device or directory is no content to read.
// Each form reads through the very descriptor that was checked.
#ifndef DREVIX_COMMON_REGULAR_FILE_H_
#define DREVIX_COMMON_REGULAR_FILE_H_

#include <sys/stat.h>

#include <cstddef>
#include <optional>
#include <string>

#include "common/stdio_file.h"
#include "common/unique_fd.h"

namespace drevix {

// Opens `path` for reading when it is a regular file (a symbolic link to one
// included) and tells its status as the open descriptor has it. Anything
// else is refused at once, without blocking, and counts as a file that
// cannot be opened: an empty handle with errno set (EISDIR for a directory,
// EINVAL for any other kind). The descriptor is left non-blocking, which
// changes nothing for a regular file.
UniqueFd openRegularDescriptor(const char* path, struct stat& status);

// The same as a stream ("rb"): null with errno set.
FilePtr openRegularFile(const char* path);

// The whole content of the regular file at `path`, or nothing when it cannot
// be opened or read or holds more than `maxSize` bytes.
std::optional<std::string> readRegularFile(const std::string& path, size_t maxSize);

}  // namespace drevix

#endif  // DREVIX_COMMON_REGULAR_FILE_H_
