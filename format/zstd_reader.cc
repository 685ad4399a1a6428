#include "format/zstd_reader.h"

#include <bit>
#include <new>

namespace drevix {

ZstdReader::ZstdReader(const StreamPlace& place) : PushReader(codecName(StreamCodec::kZstd), place) {
  context_ = ZSTD_createDCtx();
  bool ok = context_ != nullptr &&
            !ZSTD_isError(ZSTD_DCtx_setParameter(context_, ZSTD_d_windowLogMax, std::countr_zero(kMaxStreamWindow)));
  started(ok, context_ == nullptr);
}

ZstdReader::~ZstdReader() { ZSTD_freeDCtx(context_); }

ZstdReader::Step ZstdReader::decode(const uint8_t*& in, const uint8_t* inEnd, uint8_t*& out, uint8_t* outEnd) {
  ZSTD_inBuffer input{in, static_cast<size_t>(inEnd - in), 0};
  ZSTD_outBuffer output{out, static_cast<size_t>(outEnd - out), 0};
  size_t rc = ZSTD_decompressStream(context_, &output, &input);
  in += input.pos;
  out += output.pos;
  if (ZSTD_isError(rc)) {
    switch (ZSTD_getErrorCode(rc)) {
      case ZSTD_error_frameParameter_windowTooLarge: return Step::kTooLarge;
      case ZSTD_error_memory_allocation: return Step::kNoMemory;
      default: return Step::kDamaged;
    }
  }
  return rc == 0 ? Step::kEnd : Step::kGoesOn;
}

StreamReaderPtr openZstdReader(const StreamPlace& place, const StreamParams&) {
  return StreamReaderPtr(new (std::nothrow) ZstdReader(place));
}

}  // namespace drevix
