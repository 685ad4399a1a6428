// Files and directories as the platform layer reads them: owned handles, and
// whole small files read through the one descriptor that was checked, so a
// FIFO or device put in a file's place never blocks the probe.
#ifndef DREVIX_PROBE_FILES_H_
#define DREVIX_PROBE_FILES_H_

#include <dirent.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace drevix::probe {

struct DirCloser {
  void operator()(DIR* dir) const { closedir(dir); }
};
using DirPtr = std::unique_ptr<DIR, DirCloser>;

// An open file descriptor, closed when it goes.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd = -1) : fd_(fd) {}
  ~FileDescriptor();
  FileDescriptor(FileDescriptor&& other) noexcept : fd_(other.release()) {}
  FileDescriptor& operator=(FileDescriptor&& other) noexcept;
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

// The whole content of the regular file at `path` (links followed), or
// nothing when it cannot be opened, is not a regular file, or holds more than
// `maxSize` bytes. The file is opened without blocking and checked through
// the descriptor that is then read.
std::optional<std::string> readRegularFile(const std::string& path, size_t maxSize);

// The names in `folder` but "." and "..", in byte order, so that what is
// found first does not depend on the order the file system lists them in.
// Empty when the folder cannot be read.
std::vector<std::string> sortedNames(const std::string& folder);

// A plain name: one path component, not "." or "..".
bool isPlainName(std::string_view name);

// The target of the symbolic link at `path`, or nothing when it is none or
// its target is longer than a path may be.
std::optional<std::string> readLink(const std::string& path);

// True when `path` names a directory, links followed.
bool isDirectory(const std::string& path);

// The home directory of the user running the program, from the password
// database (not from HOME, which a caller may have left pointing
// elsewhere); empty when there is none or it is not absolute.
std::string homeDirectory();

}  // namespace drevix::probe

#endif  // DREVIX_PROBE_FILES_H_
