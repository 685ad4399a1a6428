// One brotli stream of a coded entry, decoded through libbrotli's streaming
// decoder. Only the format's own windows (up to 16 MiB) are read: a stream
// of the large-window kind is refused.
//
// The brotli codec's reading side, which openStreamReader opens for
// StreamCodec::kBrotli.
#ifndef DREVIX_FORMAT_BROTLI_READER_H_
#define DREVIX_FORMAT_BROTLI_READER_H_

#include <brotli/decode.h>

#include "format/push_reader.h"

namespace drevix {

class BrotliReader final : public PushReader {
 public:
  explicit BrotliReader(const StreamPlace& place);
  ~BrotliReader() override;

 private:
  Step decode(const uint8_t*& in, const uint8_t* inEnd, uint8_t*& out, uint8_t* outEnd) override;

  BrotliDecoderState* state_ = nullptr;
};

}  // namespace drevix

#endif  // DREVIX_FORMAT_BROTLI_READER_H_
