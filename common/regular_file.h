// Opening an input that must be a regular file. A FIFO would block open()
// until a writer came, and a device or directory is no content to read.
// Each form reads through the very descriptor that was checked.
#ifndef DREVIX_COMMON_REGULAR_FILE_H_
#define DREVIX_COMMON_REGULAR_FILE_H_

#include <sys/stat.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "common/stdio_file.h"
#include "common/unique_fd.h"
#include "drevix/errors.h"

namespace drevix {

// Opens `path` for reading when it is a regular file (a symbolic link to one
// included) and tells its status as the open descriptor has it. Anything
// else is refused at once, without blocking, and counts as a file that
// cannot be opened: an empty handle with errno set (EISDIR for a directory,
// EINVAL for any other kind). The descriptor is left non-blocking, which
// changes nothing for a regular file.
UniqueFd openRegularDescriptor(const char* path, struct stat& status);

// The same for `name` in the folder open as `folder` (AT_FDCWD: the working
// directory), which spares the walk along the folder's path.
UniqueFd openRegularDescriptorAt(int folder, const char* name, struct stat& status);

// The same as a stream ("rb"): null with errno set.
FilePtr openRegularFile(const char* path);

// The whole content of the regular file at `path` (as its size was when it
// was opened) when it holds at most `maxSize` bytes. kInvalidArgument, "cannot
// read the WHAT PATH: ...", when it cannot be opened or read; `tooLarge`,
// "the WHAT PATH is larger than MAX bytes", when it holds more: what a file
// beyond its cap means is the caller's to say (a damaged release, say).
Error readWholeFile(const std::string& path, size_t maxSize, const char* what, std::string& content,
                    ErrorCode tooLarge = ErrorCode::kTooLarge);

// readWholeFile for callers that pass over what they cannot read: nothing
// when it fails.
std::optional<std::string> readRegularFile(const std::string& path, size_t maxSize);

// Reads regular files one after the other into one buffer kept from file to
// file, so that a scan over hundreds of them neither allocates nor clears
// memory for each, and may look at a file's first bytes before it reads the
// rest (or does not). Once two files in turn are in one folder, the folder is
// held open for those that follow there, which spares the walk along its
// path.
class RegularFileReader {
 public:
  // Opens the file at `path` as openRegularDescriptor does, dropping the last
  // one. False when it cannot be opened or holds more than `maxSize` bytes.
  bool open(const std::string& path, size_t maxSize);

  // Reads on until the first `count` bytes of the file, or all it holds,
  // are in. False when a read fails or the file grew beyond `maxSize`.
  bool readFirst(size_t count);

  // Reads the rest of the file. False as readFirst is.
  bool readAll();

  // What has been read of the file.
  std::string_view bytes() const { return {buffer_.data(), filled_}; }

  // Whether bytes() is all of it.
  bool whole() const { return ended_; }

  // What has been read, taken out of the reader (the next file starts a
  // new buffer).
  std::string take();

 private:
  void reserve(size_t capacity);

  UniqueFd file_;
  size_t size_ = 0;  // as the file's status had it when opened; 0 may be unknown (/proc)
  size_t maxSize_ = 0;
  size_t filled_ = 0;
  bool ended_ = false;
  std::string buffer_;  // its size only grows, so that it is cleared once, not for each file
  std::string folderPath_;  // of the last file
  UniqueFd folder_;
  bool folderTried_ = false;
};

}  // namespace drevix

#endif  // DREVIX_COMMON_REGULAR_FILE_H_
