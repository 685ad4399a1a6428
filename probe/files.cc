#include "probe/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace drevix::probe {
namespace {

constexpr size_t kReadPiece = 65536;

}  // namespace

FileDescriptor::~FileDescriptor() {
  if (fd_ >= 0) close(fd_);
}

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) close(fd_);
    fd_ = other.release();
  }
  return *this;
}

std::optional<std::string> readRegularFile(const std::string& path, size_t maxSize) {
  // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a
  // writer. A regular file reads the same with or without it.
  FileDescriptor file(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!file.valid()) return std::nullopt;
  struct stat status;
  if (fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode)) return std::nullopt;
  if (status.st_size < 0 || static_cast<unsigned long long>(status.st_size) > maxSize) return std::nullopt;

  // The size is only a hint: the file may grow while it is read.
  std::string content;
  char piece[kReadPiece];
  for (;;) {
    ssize_t got = read(file.get(), piece, sizeof piece);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::nullopt;
    if (got == 0) return content;
    if (static_cast<size_t>(got) > maxSize - content.size()) return std::nullopt;
    content.append(piece, static_cast<size_t>(got));
  }
}

}  // namespace drevix::probe
