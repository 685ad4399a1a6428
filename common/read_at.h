// Reading a block at a file offset: the one positioned read of the tree.
#ifndef DREVIX_COMMON_READ_AT_H_
#define DREVIX_COMMON_READ_AT_H_

#include <cstddef>
#include <cstdint>
#include <string>

#include "drevix/errors.h"

namespace drevix {

enum class ReadOutcome {
  kRead,    // every byte asked for
  kEnded,   // the file ends before
  kFailed,  // a read failed; errno tells why
};

// Reads `size` bytes at `offset` of `fd` in pieces, resuming after
// interruptions and short reads.
ReadOutcome readFully(int fd, uint64_t offset, uint8_t* out, size_t size);

// The same as an Error of `code` when not every byte was read, its detail
// `told` then why: "the file ends early", "offset beyond the end of the
// file" or "read failed: CAUSE".
Error readAt(int fd, uint64_t offset, uint8_t* out, size_t size, ErrorCode code, const std::string& told = {});

}  // namespace drevix

#endif  // DREVIX_COMMON_READ_AT_H_
