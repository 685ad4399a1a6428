// Writing a whole block to a descriptor: the one whole-write of the tree.
// Messages that scripts read are written this way so that each arrives in
// one piece.
#ifndef DREVIX_COMMON_WRITE_ALL_H_
#define DREVIX_COMMON_WRITE_ALL_H_

#include <cstddef>
#include <cstdint>
#include <string>

namespace drevix {

// Writes all `size` bytes at `data` to `fd` in pieces of at most 65536
// bytes, resuming after interruptions and short writes. Returns false when
// the descriptor stops taking bytes, with errno telling why.
bool writeAll(int fd, const void* data, size_t size);

// The same for a text.
inline bool writeAll(int fd, const std::string& text) { return writeAll(fd, text.data(), text.size()); }

// The same at `offset` of a file, leaving its position alone, so that
// several threads may write their own parts of one file at once.
bool writeAllAt(int fd, uint64_t offset, const void* data, size_t size);

}  // namespace drevix

#endif  // DREVIX_COMMON_WRITE_ALL_H_
