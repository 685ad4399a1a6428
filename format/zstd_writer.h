// The zstd codec's writing side, which openStreamWriter opens for
// StreamCodec::kZstd: one frame of level 19 (StreamTuning::kEstimate: 3),
// its window sized to the stream and at most kMaxStreamWindow, with the
// content size and no checksum (the entry's newDigest checks the result).
#ifndef DREVIX_FORMAT_ZSTD_WRITER_H_
#define DREVIX_FORMAT_ZSTD_WRITER_H_

#include "format/buffered_writer.h"

namespace drevix {

class ZstdWriter final : public BufferedWriter {
 public:
  ZstdWriter(std::vector<uint8_t>& out, StreamTuning tuning) : BufferedWriter(out, tuning) {}

 private:
  Error compress(const std::vector<uint8_t>& content, std::vector<uint8_t>& out) override;
};

}  // namespace drevix

#endif  // DREVIX_FORMAT_ZSTD_WRITER_H_
