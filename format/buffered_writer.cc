/*
 * Holds a stream's bytes until finish, which hands them to the codec's compress once; later calls
 * are refused.
 */
#include "format/buffered_writer.h"

namespace drevix {

Error BufferedWriter::append(const uint8_t* data, size_t size) {
  if (finished_) return {ErrorCode::kInternal, "the stream was finished already"};
  held_.insert(held_.end(), data, data + size);
  return {};
}

Error BufferedWriter::finish() {
  if (finished_) return {ErrorCode::kInternal, "the stream was finished already"};
  finished_ = true;
  Error error = compress(held_, out_);
  // Swapping with an empty vector gives the memory back, which clear() need not do.
  std::vector<uint8_t>().swap(held_);
  return error;
}

uint32_t windowFor(size_t size, unsigned least) {
  uint32_t window = uint32_t{1} << least;
  while (window < size && window < kMaxStreamWindow) window <<= 1;
  return window;
}

}  // namespace drevix
