// Whole-file and positioned I/O for the writing side, with every failure
// returned as an Error naming the file and the cause. The caller says what
// the file is to it: `unreadable` is the code of a file that cannot be
// opened or read (kOldUnreadable, kNewUnreadable, kPatchUnreadable ...);
// memory that runs out is kNoMemory.
#ifndef DREVIX_AUTHORING_PATCHFILE_FILE_CONTENT_H_
#define DREVIX_AUTHORING_PATCHFILE_FILE_CONTENT_H_

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/copy_file.h"
#include "common/read_at.h"
#include "common/unique_fd.h"
#include "digest/md5.h"
#include "drevix/drevix.h"

namespace drevix {

// Opens a regular file for reading and tells its size. Fails with "cannot
// open PATH: cause" or similar. Anything but a regular file (a FIFO, a
// device, a directory) is refused at once:
// the open never waits, and what is read is what was checked. The path may
// be longer than PATH_MAX, as in a deep release folder; so may the paths of
// the functions below that open files.
Error openForReading(const std::string& path, ErrorCode unreadable, UniqueFd& fd, uint64_t& size);

// The same, telling the file's status as read from the open descriptor.
Error openForReading(const std::string& path, ErrorCode unreadable, UniqueFd& fd, struct stat& status);

// The whole content of a regular file. Fails rather than throws when the
// content does not fit in memory.
Error readFileContent(const std::string& path, ErrorCode unreadable, std::vector<uint8_t>& content);

// The same, also telling the status of the file that was read, and, in
// `steady`, its stamp when it kept it all through the reading (all zero
// when it did not).
Error readFileContent(const std::string& path, ErrorCode unreadable, std::vector<uint8_t>& content,
                      struct stat& status, FileStamp* steady = nullptr);

// Content in memory to digest side by side with a file's, in about the
// time of the longer one alone; `digest` is set once both are digested.
struct Beside {
  const uint8_t* data = nullptr;
  size_t size = 0;
  Digest* digest = nullptr;
};

// Digest and size of a file's whole content, read in pieces; `steady` as
// for readFileContent.
Error digestFileContent(const std::string& path, ErrorCode unreadable, Digest& digest, uint64_t& size,
                        FileStamp* steady = nullptr, const Beside* beside = nullptr);

// The same for a file already open (and checked) as `fd`, which it takes
// over; `path` names it in messages.
Error digestOpenFile(UniqueFd fd, const std::string& path, ErrorCode unreadable, Digest& digest, uint64_t& size,
                     FileStamp* steady = nullptr, const Beside* beside = nullptr);

// One of two files to digest side by side: taken over as `fd` (open and
// checked), named `path` in messages and of kind `unreadable`; the digest,
// the size digested and the stamp it kept all through (as `steady` for
// digestOpenFile) are filled in.
struct FileToDigest {
  UniqueFd fd;
  std::string path;
  ErrorCode unreadable = ErrorCode::kOldUnreadable;
  Digest digest;
  uint64_t size = 0;
  FileStamp steady;
};

// digestOpenFile of two files at once, hashed side by side: both in about
// the time of the longer one alone.
Error digestOpenFilesBeside(FileToDigest& first, FileToDigest& second);

// "WHAT PATH: cause" for the current errno.
std::string errnoMessage(const std::string& what, const std::string& path);

// An Error of `code` for the current errno, as errnoMessage words it; one
// for a full file system or quota is kNoSpace whatever `code` is.
Error errnoFailure(ErrorCode code, const std::string& what, const std::string& path);

// A copy of `length` bytes at `offset` of the file `from`, named `file`,
// whose failed reads are `unreadable` worded as readAt words them. The
// caller sets the destination and its writeAction.
CopyRequest copyOfRange(int from, const std::string& file, ErrorCode unreadable, uint64_t offset, uint64_t length);

}  // namespace drevix

#endif  // DREVIX_AUTHORING_PATCHFILE_FILE_CONTENT_H_
