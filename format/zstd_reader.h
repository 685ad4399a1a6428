// One zstd frame of a coded entry, decoded through libzstd's streaming
// decoder. A frame whose window is above kMaxStreamWindow is refused.
//
// The zstd codec's reading side, which openStreamReader opens for
// StreamCodec::kZstd.
#ifndef DREVIX_FORMAT_ZSTD_READER_H_
#define DREVIX_FORMAT_ZSTD_READER_H_

#include <zstd.h>
#include <zstd_errors.h>

#include "format/push_reader.h"

namespace drevix {

class ZstdReader final : public PushReader {
 public:
  explicit ZstdReader(const StreamPlace& place);
  ~ZstdReader() override;

 private:
  Step decode(const uint8_t*& in, const uint8_t* inEnd, uint8_t*& out, uint8_t* outEnd) override;

  ZSTD_DCtx* context_ = nullptr;
};

}  // namespace drevix

#endif  // DREVIX_FORMAT_ZSTD_READER_H_
