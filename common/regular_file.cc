#include "common/regular_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace drevix {
namespace {

// Growth step for a file whose size is not known beforehand.
constexpr size_t kReadPiece = 65536;

}  // namespace

UniqueFd openRegularDescriptor(const char* path, struct stat& status) {
  // Without O_NONBLOCK, opening a FIFO waits for a writer.
  UniqueFd fd(open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) return fd;
  if (fstat(fd.get(), &status) != 0) return UniqueFd();
  if (!S_ISREG(status.st_mode)) {
    errno = S_ISDIR(status.st_mode) ? EISDIR : EINVAL;
    return UniqueFd();
  }
  return fd;
}

FilePtr openRegularFile(const char* path) {
  struct stat status;
  UniqueFd fd = openRegularDescriptor(path, status);
  if (!fd) return nullptr;
  int flags = fcntl(fd.get(), F_GETFL);
  if (flags < 0 || fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return nullptr;
  FilePtr file(fdopen(fd.get(), "rb"));
  if (file) fd.release();
  return file;
}

std::optional<std::string> readRegularFile(const std::string& path, size_t maxSize) {
  struct stat status;
  UniqueFd file = openRegularDescriptor(path.c_str(), status);
  if (!file) return std::nullopt;
  if (status.st_size < 0 || static_cast<unsigned long long>(status.st_size) > maxSize) return std::nullopt;

  // What the file holds when it is opened: a file that grows meanwhile is
  // read to its size then, which spares the read that would find its end.
  // A size of 0 may be a file system that does not know sizes (/proc), so
  // such a file is read to its end.
  const size_t size = static_cast<size_t>(status.st_size);
  std::string content(size, '\0');
  size_t filled = 0;
  while (size == 0 || filled < size) {
    if (filled == content.size()) content.resize(std::min(maxSize + 1, filled + kReadPiece));
    if (filled == content.size()) return std::nullopt;  // more than maxSize
    ssize_t got = read(file.get(), content.data() + filled, content.size() - filled);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::nullopt;
    if (got == 0) break;
    filled += static_cast<size_t>(got);
  }
  if (filled > maxSize) return std::nullopt;
  content.resize(filled);
  return content;
}

}  // namespace drevix
