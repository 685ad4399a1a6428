#include "common/write_all.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

namespace drevix {
namespace {

constexpr size_t kPiece = 65536;

// Hands the bytes to `put` in pieces until all are taken.
template <typename Put>
bool writeInPieces(const void* data, size_t size, Put put) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t written = put(p, std::min(size, kPiece));
    if (written < 0 && errno == EINTR) continue;
    if (written < 0) return false;
    if (written == 0) {
      // write(2) gives no cause when it takes nothing; say it like a device would.
      errno = EIO;
      return false;
    }
    p += written;
    size -= static_cast<size_t>(written);
  }
  return true;
}

}  // namespace

bool writeAll(int fd, const void* data, size_t size) {
  return writeInPieces(data, size, [fd](const char* p, size_t n) { return write(fd, p, n); });
}

bool writeAllAt(int fd, uint64_t offset, const void* data, size_t size) {
  constexpr uint64_t kMaxEnd = static_cast<uint64_t>(INT64_MAX);
  if (size > kMaxEnd || offset > kMaxEnd - size) {
    errno = EFBIG;
    return false;
  }
  return writeInPieces(data, size, [fd, &offset](const char* p, size_t n) {
    ssize_t written = pwrite(fd, p, n, static_cast<off_t>(offset));
    if (written > 0) offset += static_cast<uint64_t>(written);
    return written;
  });
}

}  // namespace drevix
