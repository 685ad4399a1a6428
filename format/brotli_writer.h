// The brotli codec's writing side, which openStreamWriter opens for
// StreamCodec::kBrotli: quality 11 (StreamTuning::kEstimate: 9), its window
// sized to the stream within the format's 16 MiB.
#ifndef DREVIX_FORMAT_BROTLI_WRITER_H_
#define DREVIX_FORMAT_BROTLI_WRITER_H_

#include "format/buffered_writer.h"

namespace drevix {

class BrotliWriter final : public BufferedWriter {
 public:
  BrotliWriter(std::vector<uint8_t>& out, StreamTuning tuning) : BufferedWriter(out, tuning) {}

 private:
  Error compress(const std::vector<uint8_t>& content, std::vector<uint8_t>& out) override;
};

}  // namespace drevix

#endif  // DREVIX_FORMAT_BROTLI_WRITER_H_
