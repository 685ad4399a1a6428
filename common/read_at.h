// Reading a block at a file offset: the one positioned read of the tree.
#ifndef DREVIX_COMMON_READ_AT_H_
#define DREVIX_COMMON_READ_AT_H_

#include <cstddef>
#include <cstdint>
#include <string>

namespace drevix {

// Reads `size` bytes at `offset` of `fd` in pieces, resuming after
// interruptions and short reads. Returns an empty string, or why not: "the
// file ends early" when it ends before, else the cause.
std::string readAt(int fd, uint64_t offset, uint8_t* out, size_t size);

}  // namespace drevix

#endif  // DREVIX_COMMON_READ_AT_H_
