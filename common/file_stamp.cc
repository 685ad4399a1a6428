/*
 * Reduces a stat result to device, inode, size and the modification and change times in
 * nanoseconds.
 */
#include "common/file_stamp.h"

#include <cstdint>

namespace drevix {

FileStamp stampOf(const struct stat& status) {
  // Widened before multiplying; 2 s and 5 ns give 2000000005.
  auto nanoseconds = [](const struct timespec& t) { return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec; };
  return {static_cast<uint64_t>(status.st_dev), static_cast<uint64_t>(status.st_ino),
          static_cast<int64_t>(status.st_size), nanoseconds(status.st_mtim), nanoseconds(status.st_ctim)};
}

}  // namespace drevix
