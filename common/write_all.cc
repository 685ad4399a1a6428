#include "common/write_all.h"

#include <unistd.h>

#include <cerrno>

namespace drevix {

bool writeAll(int fd, const std::string& text) {
  const char* p = text.data();
  size_t left = text.size();
  while (left > 0) {
    ssize_t written = write(fd, p, left);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    p += written;
    left -= static_cast<size_t>(written);
  }
  return true;
}

}  // namespace drevix
