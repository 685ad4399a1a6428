#include "probe/files.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

namespace drevix::probe {
namespace {

// Growth step for a file whose size is not known beforehand.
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

std::vector<std::string> sortedNames(const std::string& folder) {
  std::vector<std::string> names;
  DirPtr stream(opendir(folder.c_str()));
  if (!stream) return names;
  while (dirent* entry = readdir(stream.get())) {
    std::string_view name(entry->d_name);
    if (name != "." && name != "..") names.emplace_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

bool isPlainName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos;
}

std::optional<std::string> readLink(const std::string& path) {
  char target[PATH_MAX + 1];
  ssize_t length = readlink(path.c_str(), target, sizeof target);
  if (length <= 0 || static_cast<size_t>(length) >= sizeof target) return std::nullopt;
  return std::string(target, static_cast<size_t>(length));
}

bool isDirectory(const std::string& path) {
  struct stat status;
  return stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

std::string homeDirectory() {
  const passwd* user = getpwuid(getuid());
  if (user == nullptr || user->pw_dir == nullptr || user->pw_dir[0] != '/') return std::string();
  return user->pw_dir;
}

}  // namespace drevix::probe
