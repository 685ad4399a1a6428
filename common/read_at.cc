/*
 * Loops over pread until the block is full, leaving the descriptor's own file position untouched;
 * readAt turns the outcome into an Error.
 */
#include "common/read_at.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace drevix {

ReadOutcome readFully(int fd, uint64_t offset, uint8_t* out, size_t size) {
  constexpr size_t kPiece = size_t{1} << 20;
  while (size > 0) {
    // pread takes a signed offset; anything beyond it is past every file's end.
    if (offset > static_cast<uint64_t>(INT64_MAX)) return ReadOutcome::kEnded;
    ssize_t got = pread(fd, out, std::min(size, kPiece), static_cast<off_t>(offset));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return ReadOutcome::kFailed;
    if (got == 0) return ReadOutcome::kEnded;
    // All three move by what was got, so after a short read the next pread goes on where this one
    // stopped.
    out += got;
    size -= static_cast<size_t>(got);
    offset += static_cast<uint64_t>(got);
  }
  return ReadOutcome::kRead;
}

Error readAt(int fd, uint64_t offset, uint8_t* out, size_t size, ErrorCode code, const std::string& told) {
  // Tested before readFully, which answers kEnded for such an offset and would lose the distinct
  // message.
  if (size > 0 && offset > static_cast<uint64_t>(INT64_MAX)) return {code, told + "offset beyond the end of the file"};
  switch (readFully(fd, offset, out, size)) {
    case ReadOutcome::kRead: return {};
    case ReadOutcome::kEnded: return {code, told + "the file ends early"};
    case ReadOutcome::kFailed: return {code, told + "read failed: " + std::strerror(errno)};
  }
  return {};
}

}  // namespace drevix
