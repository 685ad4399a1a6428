#include "common/regular_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <utility>

#include "common/error.h"

namespace drevix {
namespace {

// Growth step for a file whose size is not known beforehand.
constexpr size_t kReadPiece = 65536;

}  // namespace

UniqueFd openRegularDescriptor(const char* path, struct stat& status) {
  return openRegularDescriptorAt(AT_FDCWD, path, status);
}

UniqueFd openRegularDescriptorAt(int folder, const char* name, struct stat& status) {
  // Without O_NONBLOCK, opening a FIFO waits for a writer.
  UniqueFd fd(openat(folder, name, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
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

Error readWholeFile(const std::string& path, size_t maxSize, const char* what, std::string& content,
                    ErrorCode tooLarge) {
  const std::string action = std::string("cannot read the ") + what;
  struct stat status;
  UniqueFd fd = openRegularDescriptor(path.c_str(), status);
  if (!fd) return errnoError(ErrorCode::kInvalidArgument, action.c_str(), path);
  if (status.st_size < 0 || static_cast<uint64_t>(status.st_size) > maxSize) {
    return {tooLarge,
            "the " + std::string(what) + " " + path + " is larger than " + std::to_string(maxSize) + " bytes"};
  }
  content.assign(static_cast<size_t>(status.st_size), '\0');
  size_t filled = 0;
  while (filled < content.size()) {
    ssize_t got = read(fd.get(), content.data() + filled, content.size() - filled);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return errnoError(ErrorCode::kInvalidArgument, action.c_str(), path);
    if (got == 0) break;
    filled += static_cast<size_t>(got);
  }
  content.resize(filled);
  return {};
}

std::optional<std::string> readRegularFile(const std::string& path, size_t maxSize) {
  std::string content;
  if (readWholeFile(path, maxSize, "file", content)) return std::nullopt;
  return content;
}

bool RegularFileReader::open(const std::string& path, size_t maxSize) {
  file_.reset();
  filled_ = 0;
  ended_ = false;
  int folder = AT_FDCWD;
  const char* name = path.c_str();
  const size_t slash = path.rfind('/');
  if (slash != std::string::npos && slash > 0) {
    const std::string_view parent(path.data(), slash);
    if (parent != folderPath_) {
      folderPath_.assign(parent);
      folder_.reset();
      folderTried_ = false;
    } else if (!folderTried_) {
      // The second file in a row from this folder: more may follow.
      folderTried_ = true;
      folder_.reset(::open(folderPath_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    }
    if (folder_) {
      folder = folder_.get();
      name += slash + 1;
    }
  }
  struct stat status;
  file_ = openRegularDescriptorAt(folder, name, status);
  if (!file_) return false;
  if (status.st_size < 0 || static_cast<unsigned long long>(status.st_size) > maxSize) {
    file_.reset();
    return false;
  }
  size_ = static_cast<size_t>(status.st_size);
  maxSize_ = maxSize;
  return true;
}

// What the file holds when it is opened: a file that grows meanwhile is read
// to its size then, which spares the read that would find its end. A size of
// 0 may be a file system that does not know sizes (/proc), so such a file is
// read to its end, in pieces, and refused past maxSize.
bool RegularFileReader::readFirst(size_t count) {
  if (!file_) return false;
  const size_t limit = maxSize_ == SIZE_MAX ? maxSize_ : maxSize_ + 1;
  const size_t goal = std::min(count, size_ != 0 ? size_ : limit);
  while (!ended_ && filled_ < goal) {
    const size_t room = size_ != 0 ? goal : filled_ + std::min(kReadPiece, goal - filled_);
    reserve(room);
    const ssize_t got = read(file_.get(), buffer_.data() + filled_, room - filled_);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return false;
    if (got == 0) {
      ended_ = true;
      break;
    }
    filled_ += static_cast<size_t>(got);
    if (size_ != 0 && filled_ == size_) ended_ = true;
  }
  return filled_ <= maxSize_;
}

bool RegularFileReader::readAll() { return readFirst(SIZE_MAX) && ended_; }

std::string RegularFileReader::take() {
  buffer_.resize(filled_);
  filled_ = 0;
  std::string taken = std::move(buffer_);
  buffer_.clear();
  return taken;
}

void RegularFileReader::reserve(size_t capacity) {
  if (buffer_.size() < capacity) buffer_.resize(capacity);
}

}  // namespace drevix
