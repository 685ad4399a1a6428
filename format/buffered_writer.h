// The writing side the codecs that compress a whole buffer at once share
// (lzma2, zstd, brotli): the stream's bytes are held as they come and
// compressed when it ends, so that the stream is the same whatever pieces
// they came in, and each codec can size its window to the stream.
#ifndef DREVIX_FORMAT_BUFFERED_WRITER_H_
#define DREVIX_FORMAT_BUFFERED_WRITER_H_

#include <cstddef>
#include <cstdint>
#include <vector>

#include "drevix/errors.h"
#include "format/stream_codec.h"

namespace drevix {

class BufferedWriter : public StreamWriter {
 public:
  BufferedWriter(std::vector<uint8_t>& out, StreamTuning tuning) : out_(out), tuning_(tuning) {}

  Error append(const uint8_t* data, size_t size) final;
  Error finish() final;

 protected:
  // Appends the stream of `content` to `out`; kInternal when the codec fails.
  virtual Error compress(const std::vector<uint8_t>& content, std::vector<uint8_t>& out) = 0;

  bool quick() const { return tuning_ == StreamTuning::kEstimate; }

 private:
  std::vector<uint8_t>& out_;
  StreamTuning tuning_;
  std::vector<uint8_t> held_;
  bool finished_ = false;
};

// The window a stream of `size` bytes needs: the least power of two from
// 2^`least` that holds it, at most kMaxStreamWindow.
uint32_t windowFor(size_t size, unsigned least);

}  // namespace drevix

#endif  // DREVIX_FORMAT_BUFFERED_WRITER_H_
