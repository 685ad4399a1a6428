/*
 * Compresses a whole held stream with libbrotli's streaming encoder and appends the result to the
 * caller's buffer. The base class calls compress from finish with all the content, so the window
 * and the size hint can come from the real length. The output grows while the encoder runs and is
 * cut at the end to what was written.
 */
#include "format/brotli_writer.h"

#include <brotli/encode.h>

#include <algorithm>
#include <bit>
#include <memory>
#include <new>

namespace drevix {

Error BrotliWriter::compress(const std::vector<uint8_t>& content, std::vector<uint8_t>& out) {
  std::unique_ptr<BrotliEncoderState, void (*)(BrotliEncoderState*)> state(
      BrotliEncoderCreateInstance(nullptr, nullptr, nullptr), BrotliEncoderDestroyInstance);
  if (!state) throw std::bad_alloc();
  // windowFor gives a power of two, and countr_zero turns it into the exponent brotli wants:
  // 100,000 bytes give 131072, so 17.
  int window = std::min(std::countr_zero(windowFor(content.size(), BROTLI_MIN_WINDOW_BITS)), BROTLI_MAX_WINDOW_BITS);
  if (!BrotliEncoderSetParameter(state.get(), BROTLI_PARAM_QUALITY, quick() ? 9 : BROTLI_MAX_QUALITY) ||
      !BrotliEncoderSetParameter(state.get(), BROTLI_PARAM_LGWIN, static_cast<uint32_t>(window)) ||
      !BrotliEncoderSetParameter(state.get(), BROTLI_PARAM_SIZE_HINT,
                                 static_cast<uint32_t>(std::min<size_t>(content.size(), 1u << 30)))) {
    return {ErrorCode::kInternal, "cannot set up brotli compression"};
  }
  size_t inLeft = content.size();
  const uint8_t* in = content.data();
  size_t start = out.size();
  size_t written = start;  // out holds room past this until the end
  while (!BrotliEncoderIsFinished(state.get())) {
    // Grown as needed: a stream of zeros shrinks to a sliver.
    if (out.size() - written < 65536) out.resize(out.size() + 65536 + (out.size() - start) / 2);
    size_t outLeft = out.size() - written;
    // Taken afresh each round, since the resize above may have moved the buffer.
    uint8_t* next = out.data() + written;
    if (!BrotliEncoderCompressStream(state.get(), BROTLI_OPERATION_FINISH, &inLeft, &in, &outLeft, &next, nullptr)) {
      // What out held before this call stays as it was.
      out.resize(start);
      return {ErrorCode::kInternal, "brotli compression failed"};
    }
    written = static_cast<size_t>(next - out.data());
  }
  out.resize(written);
  return {};
}

std::unique_ptr<StreamWriter> openBrotliWriter(std::vector<uint8_t>& out, StreamTuning tuning, const StreamParams&) {
  return std::make_unique<BrotliWriter>(out, tuning);
}

}  // namespace drevix
