// One raw LZMA2 stream of a coded entry (no container: the descriptor gives
// its dictionary size, lc, lp and pb), decoded through liblzma's raw
// decoder. A dictionary above kMaxStreamWindow is refused unread.
//
// The lzma2 codec's reading side, which openStreamReader opens for
// StreamCodec::kLzma2.
#ifndef DREVIX_FORMAT_LZMA2_READER_H_
#define DREVIX_FORMAT_LZMA2_READER_H_

#include <lzma.h>

#include "format/push_reader.h"

namespace drevix {

class Lzma2Reader final : public PushReader {
 public:
  Lzma2Reader(const StreamPlace& place, const StreamParams& params);
  ~Lzma2Reader() override;

 private:
  Step decode(const uint8_t*& in, const uint8_t* inEnd, uint8_t*& out, uint8_t* outEnd) override;

  lzma_stream stream_ = LZMA_STREAM_INIT;
};

// Whether lc, lp and pb are settings an LZMA2 stream can have.
bool validLzma2Settings(const StreamParams& params);

}  // namespace drevix

#endif  // DREVIX_FORMAT_LZMA2_READER_H_
