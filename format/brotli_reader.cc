/*
 * Decodes a Brotli stream step by step for PushReader, turning the library's results into the
 * reader's own steps.
 */
#include "format/brotli_reader.h"

#include <new>

namespace drevix {

BrotliReader::BrotliReader(const StreamPlace& place) : PushReader(codecName(StreamCodec::kBrotli), place) {
  // Null allocators select the library's default ones.
  state_ = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  started(state_ != nullptr, state_ == nullptr);
}

BrotliReader::~BrotliReader() {
  if (state_) BrotliDecoderDestroyInstance(state_);
}

BrotliReader::Step BrotliReader::decode(const uint8_t*& in, const uint8_t* inEnd, uint8_t*& out, uint8_t* outEnd) {
  size_t inLeft = static_cast<size_t>(inEnd - in);
  size_t outLeft = static_cast<size_t>(outEnd - out);
  // Moves `in` and `out` forward itself through the references, so the remaining counts can be
  // dropped.
  BrotliDecoderResult rc = BrotliDecoderDecompressStream(state_, &inLeft, &in, &outLeft, &out, nullptr);
  switch (rc) {
    case BROTLI_DECODER_RESULT_SUCCESS: return Step::kEnd;
    case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:
    case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT: return Step::kGoesOn;
    default: break;
  }
  BrotliDecoderErrorCode code = BrotliDecoderGetErrorCode(state_);
  if (code == BROTLI_DECODER_ERROR_FORMAT_WINDOW_BITS) return Step::kTooLarge;
  // Brotli's error codes are negative, so the allocation errors run downwards from the first name
  // to the second.
  if (code <= BROTLI_DECODER_ERROR_ALLOC_CONTEXT_MODES && code >= BROTLI_DECODER_ERROR_ALLOC_BLOCK_TYPE_TREES) {
    return Step::kNoMemory;
  }
  return Step::kDamaged;
}

// Without memory for the reader this returns null instead of throwing.
StreamReaderPtr openBrotliReader(const StreamPlace& place, const StreamParams&) {
  return StreamReaderPtr(new (std::nothrow) BrotliReader(place));
}

}  // namespace drevix
