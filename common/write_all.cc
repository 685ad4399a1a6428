#include "common/write_all.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace drevix {
namespace {

constexpr size_t kPiece = 65536;

}  // namespace

bool writeAll(int fd, const void* data, size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t written = write(fd, p, std::min(size, kPiece));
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

}  // namespace drevix
