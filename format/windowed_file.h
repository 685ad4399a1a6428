// A read-only stdio stream over an open file that keeps one window of file
// content per reader position. The three stream readers of an entry take
// turns at distant offsets of one file; a plain stream would drop its
// buffer at every turn and go back to the system for each small read.
#ifndef DREVIX_FORMAT_WINDOWED_FILE_H_
#define DREVIX_FORMAT_WINDOWED_FILE_H_

#include <cstddef>
#include <cstdint>

#include "common/stdio_file.h"
#include "drevix/errors.h"

namespace drevix {

// Reads `fd` (not closed by the stream) through `windows` windows of
// `windowSize` bytes each. Returns null when the stream cannot be made,
// which with windows and a size above 0 means a lack of memory.
FilePtr openWindowedFile(int fd, size_t windows, size_t windowSize);

// The same over the bytes of `fd` below `end` only: the stream ends there.
// When a read fails, or the file ends before `end`, `*fault` (which must
// outlive the stream) is set to kPatchUnreadable, with "read failed: ..." or
// "the file ends early".
FilePtr openWindowedFile(int fd, size_t windows, size_t windowSize, uint64_t end, Error* fault);

}  // namespace drevix

#endif  // DREVIX_FORMAT_WINDOWED_FILE_H_
