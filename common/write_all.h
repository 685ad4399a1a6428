// Writing a whole text to a descriptor. Messages that scripts read are
// written this way so that each arrives in one piece.
#ifndef DREVIX_COMMON_WRITE_ALL_H_
#define DREVIX_COMMON_WRITE_ALL_H_

#include <string>

namespace drevix {

// Writes all of `text` to `fd`, resuming after interruptions and short
// writes. Returns false when the descriptor stops taking bytes.
bool writeAll(int fd, const std::string& text);

}  // namespace drevix

#endif  // DREVIX_COMMON_WRITE_ALL_H_
