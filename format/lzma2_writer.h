// The lzma2 codec's writing side, which openStreamWriter opens for
// StreamCodec::kLzma2: a raw LZMA2 stream of liblzma's preset 9 (its matches
// up to the longest, 273 bytes; past 4 MiB a shallower match search) with
// the lc, lp and pb asked for and a dictionary sized to the stream (at least 4 KiB,
// at most kMaxStreamWindow), which params() tells. StreamTuning::kEstimate
// is preset 1 with the same settings.
#ifndef DREVIX_FORMAT_LZMA2_WRITER_H_
#define DREVIX_FORMAT_LZMA2_WRITER_H_

#include "format/buffered_writer.h"

namespace drevix {

class Lzma2Writer final : public BufferedWriter {
 public:
  Lzma2Writer(std::vector<uint8_t>& out, StreamTuning tuning, const StreamParams& params)
      : BufferedWriter(out, tuning), params_(params) {}
  StreamParams params() const override { return params_; }

 private:
  Error compress(const std::vector<uint8_t>& content, std::vector<uint8_t>& out) override;

  StreamParams params_;
};

}  // namespace drevix

#endif  // DREVIX_FORMAT_LZMA2_WRITER_H_
