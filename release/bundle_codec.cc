/*
 * Compresses and decompresses a bundle as one brotli stream, taking input in pieces and passing
 * output to a sink in blocks of at most 64 KiB. Encoder and decoder both loop over brotli's
 * streaming call, which moves the input pointer and size forward, and a sink error stops them at
 * once. The encoder's stream is complete only after finish(). The decoder allocates through a
 * budget kept in its state and notes when the stream has ended, which its caller has to ask for
 * after the last piece.
 */
#include "release/bundle_codec.h"

#include <brotli/decode.h>
#include <brotli/encode.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

namespace drevix {
namespace {

constexpr size_t kOutBlock = 1 << 16;
// The ring buffer of the largest window, the smaller one it grows from
// (both are held while it grows) and the decoder's tables beside them.
constexpr size_t kDecoderBudget = (size_t{3} << (kBundleWindowBits - 1)) + (16 << 20);

// What the decoder has taken, for its allocations to stay within budget.
struct Budget {
  size_t used = 0;
};

// Each block carries its size in front, for the free that is not told it.
constexpr size_t kBlockHead = 16;

void* budgetAlloc(void* opaque, size_t size) {
  Budget* budget = static_cast<Budget*>(opaque);
  // Clamping `used` keeps the subtraction from wrapping. With 100 bytes left, a request for 101
  // gets null, which brotli treats as a failed allocation; the second test keeps the head from
  // overflowing the size.
  if (size > kDecoderBudget - std::min(budget->used, kDecoderBudget) || size > SIZE_MAX - kBlockHead) return nullptr;
  void* block = std::malloc(size + kBlockHead);
  if (!block) return nullptr;
  *static_cast<size_t*>(block) = size;
  // Only the requested size is counted, not the head, and budgetFree subtracts the same stored
  // number, so a freed block gives back exactly what it took.
  budget->used += size;
  return static_cast<uint8_t*>(block) + kBlockHead;
}

void budgetFree(void* opaque, void* address) {
  if (!address) return;
  Budget* budget = static_cast<Budget*>(opaque);
  void* block = static_cast<uint8_t*>(address) - kBlockHead;
  budget->used -= *static_cast<size_t*>(block);
  std::free(block);
}

// The window that `expected` bytes need, within the bounds.
int windowFor(uint64_t expected) {
  int bits = BROTLI_MIN_WINDOW_BITS;
  while (bits < kBundleWindowBits && (uint64_t{1} << bits) < expected) ++bits;
  return bits;
}

}  // namespace

struct BundleEncoder::State {
  BrotliEncoderState* encoder = nullptr;
  std::vector<uint8_t> out = std::vector<uint8_t>(kOutBlock);
  ~State() {
    if (encoder) BrotliEncoderDestroyInstance(encoder);
  }
};

BundleEncoder::BundleEncoder(uint64_t expected, BytesSink sink) : state_(new State), sink_(std::move(sink)) {
  state_->encoder = BrotliEncoderCreateInstance(nullptr, nullptr, nullptr);
  // A constructor has no error to return, so the null encoder stays and run() reports it.
  if (!state_->encoder) return;
  const int bits = windowFor(expected);
  BrotliEncoderSetParameter(state_->encoder, BROTLI_PARAM_QUALITY, BROTLI_MAX_QUALITY);
  // Without this flag brotli holds the window to its standard maximum, whatever LGWIN says. The
  // resulting stream needs a decoder with the matching flag set.
  if (bits > BROTLI_MAX_WINDOW_BITS) BrotliEncoderSetParameter(state_->encoder, BROTLI_PARAM_LARGE_WINDOW, 1);
  BrotliEncoderSetParameter(state_->encoder, BROTLI_PARAM_LGWIN, static_cast<uint32_t>(bits));
  // The hint is a 32-bit parameter, so larger sizes go without one rather than being cut short.
  if (expected <= (1u << 30)) {
    BrotliEncoderSetParameter(state_->encoder, BROTLI_PARAM_SIZE_HINT, static_cast<uint32_t>(expected));
  }
}

BundleEncoder::~BundleEncoder() = default;

Error BundleEncoder::run(int operation, const uint8_t* data, size_t size) {
  if (!state_->encoder) return {ErrorCode::kNoMemory, "cannot start the bundle's compressor"};
  const auto op = static_cast<BrotliEncoderOperation>(operation);
  for (;;) {
    // Every turn refills the block from its start, so the sink has to be done with the bytes when
    // it returns.
    size_t outLeft = state_->out.size();
    uint8_t* out = state_->out.data();
    if (!BrotliEncoderCompressStream(state_->encoder, op, &size, &data, &outLeft, &out, nullptr)) {
      return {ErrorCode::kNoMemory, "the bundle's compressor failed"};
    }
    const size_t made = state_->out.size() - outLeft;
    if (made > 0) {
      if (Error error = sink_(state_->out.data(), made)) return error;
    }
    const bool more = BrotliEncoderHasMoreOutput(state_->encoder);
    // finish() starts with no input, so an empty `size` proves nothing there and only brotli's
    // finished state ends the loop. For add(), all input must be taken and no output left waiting;
    // an empty piece is fine.
    if (op == BROTLI_OPERATION_FINISH ? BrotliEncoderIsFinished(state_->encoder) : size == 0 && !more) return {};
  }
}

Error BundleEncoder::add(const uint8_t* data, size_t size) { return run(BROTLI_OPERATION_PROCESS, data, size); }

Error BundleEncoder::finish() { return run(BROTLI_OPERATION_FINISH, nullptr, 0); }

struct BundleDecoder::State {
  Budget budget;
  BrotliDecoderState* decoder = nullptr;
  std::vector<uint8_t> out = std::vector<uint8_t>(kOutBlock);
  bool ended = false;
  // The decoder is destroyed in the body, while `budget` is still alive, because its frees write
  // to it.
  ~State() {
    if (decoder) BrotliDecoderDestroyInstance(decoder);
  }
};

BundleDecoder::BundleDecoder(BytesSink sink) : state_(new State), sink_(std::move(sink)) {
  state_->decoder = BrotliDecoderCreateInstance(budgetAlloc, budgetFree, &state_->budget);
  if (state_->decoder) BrotliDecoderSetParameter(state_->decoder, BROTLI_DECODER_PARAM_LARGE_WINDOW, 1);
}

BundleDecoder::~BundleDecoder() = default;

bool BundleDecoder::ended() const { return state_->ended; }

Error BundleDecoder::add(const uint8_t* data, size_t size) {
  if (!state_->decoder) return {ErrorCode::kNoMemory, "cannot start the bundle's decoder"};
  while (size > 0 || (!state_->ended && BrotliDecoderHasMoreOutput(state_->decoder))) {
    // If a stream ends 90 bytes into a 100-byte piece, brotli leaves 10 in `size`, and the next
    // turn fails here. A later non-empty piece fails likewise.
    if (state_->ended) return {ErrorCode::kNotAuthentic, "bytes go on after the compressed stream's end"};
    size_t outLeft = state_->out.size();
    uint8_t* out = state_->out.data();
    BrotliDecoderResult result = BrotliDecoderDecompressStream(state_->decoder, &size, &data, &outLeft, &out, nullptr);
    const size_t made = state_->out.size() - outLeft;
    if (made > 0) {
      // Output goes out before the result is looked at, so the sink may already hold bytes of a
      // stream that then fails.
      if (Error error = sink_(state_->out.data(), made)) return error;
    }
    if (result == BROTLI_DECODER_RESULT_ERROR) {
      const BrotliDecoderErrorCode code = BrotliDecoderGetErrorCode(state_->decoder);
      // A request refused by the budget also ends here, with brotli's error string telling it from
      // damaged data.
      return {ErrorCode::kNotAuthentic,
              std::string("the compressed stream cannot be decoded (") + BrotliDecoderErrorString(code) + ")"};
    }
    if (result == BROTLI_DECODER_RESULT_SUCCESS) state_->ended = true;
    // It asks for input while what it decoded still waits in its window: that
    // is drained first, or the output would trail the pieces by megabytes and
    // come all at once after the last.
    if (result == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT && !BrotliDecoderHasMoreOutput(state_->decoder)) return {};
  }
  // Success does not mean the stream is complete: a truncated one also returns no error, with
  // ended() still false.
  return {};
}

}  // namespace drevix
