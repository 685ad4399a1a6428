#include "common/read_at.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace drevix {

std::string readAt(int fd, uint64_t offset, uint8_t* out, size_t size) {
  constexpr size_t kPiece = 65536;
  while (size > 0) {
    // pread takes a signed offset; anything beyond it is past every file's end.
    if (offset > static_cast<uint64_t>(INT64_MAX)) return "offset beyond the end of the file";
    ssize_t got = pread(fd, out, std::min(size, kPiece), static_cast<off_t>(offset));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::string("read failed: ") + std::strerror(errno);
    if (got == 0) return "the file ends early";
    out += got;
    size -= static_cast<size_t>(got);
    offset += static_cast<uint64_t>(got);
  }
  return {};
}

}  // namespace drevix
