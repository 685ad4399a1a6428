#include "authoring/patchfile/file_content.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string_view>

#include "common/file_stamp.h"
#include "common/stdio_file.h"

namespace drevix {
namespace {

// The stamp `before` if the file open as `fd` still has it, else all zero.
FileStamp stillStamped(int fd, const FileStamp& before) {
  struct stat after;
  return fstat(fd, &after) == 0 && stampOf(after) == before ? before : FileStamp{};
}

// open(2) for a path of any length. The kernel takes less than PATH_MAX
// bytes of a path at once, and a file deep in a release folder can be named
// by more: such a path is followed a piece at a time, each piece whole names
// below the limit, from the folder the one before led to. Each folder on the
// way is opened for search only, as open would need, and links are followed
// as open would follow them; one folder is held open at a time.
UniqueFd openAnyLength(const std::string& path, int flags) {
  UniqueFd fd(open(path.c_str(), flags));
  if (fd || errno != ENAMETOOLONG) return fd;
  std::string_view rest = path;
  UniqueFd dir;  // where `rest` starts from; none: the current folder
  while (rest.size() >= PATH_MAX) {
    size_t cut = rest.substr(0, PATH_MAX - 1).rfind('/');
    if (cut == std::string_view::npos || cut == 0) {
      errno = ENAMETOOLONG;  // a single name longer than any path
      break;
    }
    UniqueFd next(openat(dir ? dir.get() : AT_FDCWD, std::string(rest.substr(0, cut)).c_str(),
                         O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!next) break;
    dir = std::move(next);
    rest.remove_prefix(cut);
    while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  }
  if (rest.size() < PATH_MAX) {
    std::string last = rest.empty() ? "." : std::string(rest);
    fd.reset(openat(dir ? dir.get() : AT_FDCWD, last.c_str(), flags));
  }
  int cause = errno;  // closing the folder must not lose it
  dir.reset();
  errno = cause;
  return fd;
}

// A digest's reading that stopped: errno's cause, or none when the file ended.
Error endedRead(ErrorCode unreadable, const std::string& path) {
  if (errno != 0) return errnoFailure(unreadable, "cannot read", path);
  return {unreadable, "cannot read " + path + ": it ended early"};
}

}  // namespace

std::string errnoMessage(const std::string& what, const std::string& path) {
  return what + " " + path + ": " + std::strerror(errno);
}

Error errnoFailure(ErrorCode code, const std::string& what, const std::string& path) {
  bool full = errno == ENOSPC || errno == EDQUOT;
  return {full ? ErrorCode::kNoSpace : code, errnoMessage(what, path)};
}

CopyRequest copyOfRange(int from, const std::string& file, ErrorCode unreadable, uint64_t offset, uint64_t length) {
  CopyRequest request;
  request.from = from;
  request.fromOffset = offset;
  request.length = length;
  request.unreadable = unreadable;
  request.readAction = "cannot read " + file + ": read failed";
  request.endedEarly = "cannot read " + file + ": the file ends early";
  return request;
}

Error openForReading(const std::string& path, ErrorCode unreadable, UniqueFd& fd, struct stat& status) {
  // O_NONBLOCK: opening a FIFO would otherwise wait for a writer, and a
  // device could wait for its carrier. It means nothing for a regular file.
  UniqueFd opened = openAnyLength(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (!opened) return errnoFailure(unreadable, "cannot open", path);
  if (fstat(opened.get(), &status) != 0) return errnoFailure(unreadable, "cannot examine", path);
  if (!S_ISREG(status.st_mode)) return {unreadable, path + " is not a regular file"};
  fd = std::move(opened);
  return {};
}

Error openForReading(const std::string& path, ErrorCode unreadable, UniqueFd& fd, uint64_t& size) {
  struct stat status;
  Error error = openForReading(path, unreadable, fd, status);
  if (!error) size = static_cast<uint64_t>(status.st_size);
  return error;
}

Error readFileContent(const std::string& path, ErrorCode unreadable, std::vector<uint8_t>& content) {
  struct stat status;
  return readFileContent(path, unreadable, content, status);
}

Error readFileContent(const std::string& path, ErrorCode unreadable, std::vector<uint8_t>& content,
                      struct stat& status, FileStamp* steady) {
  UniqueFd fd;
  Error error = openForReading(path, unreadable, fd, status);
  if (error) return error;
  uint64_t size = static_cast<uint64_t>(status.st_size);
  try {
    if (size > content.max_size()) throw std::length_error("too large");
    content.clear();
    content.resize(static_cast<size_t>(size));
  } catch (const std::exception&) {
    return {ErrorCode::kNoMemory, "not enough memory to read " + path};
  }
  if (Error error = readAt(fd.get(), 0, content.data(), content.size(), unreadable, "cannot read " + path + ": ")) {
    return error;
  }
  if (steady) *steady = stillStamped(fd.get(), stampOf(status));
  return {};
}

Error digestOpenFile(UniqueFd fd, const std::string& path, ErrorCode unreadable, Digest& digest, uint64_t& size,
                     FileStamp* steady, const Beside* beside) {
  struct stat before;
  bool stamped = steady && fstat(fd.get(), &before) == 0;
  FilePtr file(fdopen(fd.get(), "rb"));
  if (!file) return errnoFailure(unreadable, "cannot read", path);
  fd.release();
  errno = 0;
  int rc = beside ? digestFileBeside(file.get(), digest, beside->data, beside->size, *beside->digest)
                  : digestFile(file.get(), digest);
  if (rc != 0) return endedRead(unreadable, path);
  // digestFile digests what it finds; the size told is what was digested.
  off_t length = ftello(file.get());
  if (length < 0) return errnoFailure(unreadable, "cannot read", path);
  size = static_cast<uint64_t>(length);
  if (steady) *steady = stamped ? stillStamped(fileno(file.get()), stampOf(before)) : FileStamp{};
  return {};
}

Error digestOpenFilesBeside(FileToDigest& first, FileToDigest& second) {
  FileToDigest* files[2] = {&first, &second};
  struct stat before[2];
  bool stamped[2];
  FilePtr streams[2];
  for (int k = 0; k < 2; ++k) {
    stamped[k] = fstat(files[k]->fd.get(), &before[k]) == 0;
    streams[k].reset(fdopen(files[k]->fd.get(), "rb"));
    if (!streams[k]) return errnoFailure(files[k]->unreadable, "cannot read", files[k]->path);
    files[k]->fd.release();
  }
  errno = 0;
  int which = 0;
  if (digestFilesBeside(streams[0].get(), first.digest, streams[1].get(), second.digest, which) != 0) {
    return endedRead(files[which]->unreadable, files[which]->path);
  }
  for (int k = 0; k < 2; ++k) {
    // The size told is what was digested, as for digestOpenFile.
    off_t length = ftello(streams[k].get());
    if (length < 0) return errnoFailure(files[k]->unreadable, "cannot read", files[k]->path);
    files[k]->size = static_cast<uint64_t>(length);
    files[k]->steady = stamped[k] ? stillStamped(fileno(streams[k].get()), stampOf(before[k])) : FileStamp{};
  }
  return {};
}

Error digestFileContent(const std::string& path, ErrorCode unreadable, Digest& digest, uint64_t& size,
                        FileStamp* steady, const Beside* beside) {
  UniqueFd fd;
  Error error = openForReading(path, unreadable, fd, size);
  if (error) return error;
  return digestOpenFile(std::move(fd), path, unreadable, digest, size, steady, beside);
}

}  // namespace drevix
