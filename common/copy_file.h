// Copying bytes from one descriptor to another: the one copy loop of the
// tree. copy_file_range first, so that a file system that can shares or
// copies the blocks itself, and read and write where it cannot (another file
// system, a pipe, a kernel without it).
#ifndef DREVIX_COMMON_COPY_FILE_H_
#define DREVIX_COMMON_COPY_FILE_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "drevix/errors.h"

namespace drevix {

// An offset meaning "at the descriptor's own position, and move it on".
inline constexpr uint64_t kAtPosition = UINT64_MAX;
// A length meaning "until the source ends".
inline constexpr uint64_t kToTheEnd = UINT64_MAX;

struct CopyRequest {
  int from = -1;
  uint64_t fromOffset = kAtPosition;
  int to = -1;
  uint64_t toOffset = kAtPosition;
  // With a length, a source that ends before it is a failed read.
  uint64_t length = kToTheEnd;

  // A failed read is `unreadable` with "`readAction`: the cause"; a source
  // that ends early is `unreadable` with `endedEarly`.
  ErrorCode unreadable = ErrorCode::kOldUnreadable;
  std::string readAction;
  std::string endedEarly;
  // A failed write is kNoSpace (ENOSPC, EDQUOT) or kCannotWrite, with
  // "`writeAction`: the cause".
  std::string writeAction;

  // Shown every byte copied, in order; the copy then reads and writes.
  std::function<void(const uint8_t* data, size_t size)> watch;
};

// Copies as `request` says. `copied`, when given, is set to the bytes
// written to the destination, also when the copy fails.
Error copyBytes(const CopyRequest& request, uint64_t* copied = nullptr);

}  // namespace drevix

#endif  // DREVIX_COMMON_COPY_FILE_H_
