/*
 * Compresses an object whole in memory, but decompresses it from one descriptor to another in
 * pieces, so memory does not grow with the object. The decompression loop is driven by the
 * decoder's last result, which says whether to read more input or only to offer fresh output room.
 * Both descriptors are used at explicit offsets counted here.
 */
#include "release/object_codec.h"

#include <brotli/decode.h>
#include <brotli/encode.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <vector>

#include "common/error.h"
#include "common/write_all.h"

namespace drevix {
namespace {

constexpr int kBrotliQuality = 11;
constexpr int kBrotliWindowBits = 24;
constexpr size_t kPiece = 1 << 16;

struct DecoderCleanup {
  void operator()(BrotliDecoderState* state) const { BrotliDecoderDestroyInstance(state); }
};

// Reads errno, so it has to be called before anything else can change it.
Error outputError(const std::string& toShown) {
  return errnoError(errno == ENOSPC || errno == EDQUOT ? ErrorCode::kNoSpace : ErrorCode::kCannotWrite, "cannot write",
                    toShown);
}

}  // namespace

const char* codecName(ObjectCodec) { return "br"; }

bool parseCodec(std::string_view name, ObjectCodec& codec) {
  if (name != "br") return false;
  codec = ObjectCodec::kBrotli;
  return true;
}

Error compressObject(ObjectCodec, std::string_view bytes, std::string& compressed) {
  size_t size = BrotliEncoderMaxCompressedSize(bytes.size());
  // Brotli's bound is 0 when the computation overflows size_t.
  if (size == 0 && !bytes.empty()) return {ErrorCode::kNoMemory, "an object too large to compress"};
  compressed.resize(size == 0 ? 1 : size);
  // `size` goes in as the room in the buffer and comes out as the bytes written, which the resize
  // below cuts to.
  if (!BrotliEncoderCompress(kBrotliQuality, kBrotliWindowBits, BROTLI_MODE_TEXT, bytes.size(),
                             reinterpret_cast<const uint8_t*>(bytes.data()), &size,
                             reinterpret_cast<uint8_t*>(compressed.data()))) {
    return {ErrorCode::kNoMemory, "cannot compress an object"};
  }
  compressed.resize(size);
  return {};
}

Error decompressObject(ObjectCodec, int from, uint64_t size, int to, const std::string& shown,
                       const std::string& toShown) {
  std::unique_ptr<BrotliDecoderState, DecoderCleanup> state(BrotliDecoderCreateInstance(nullptr, nullptr, nullptr));
  if (!state) return {ErrorCode::kNoMemory, "cannot decompress " + shown};
  const Error damaged{ErrorCode::kReleaseDamaged, shown + " does not decompress to its " + std::to_string(size) +
                                                      " bytes"};
  std::vector<uint8_t> input(kPiece), output(kPiece);
  uint64_t inAt = 0, outAt = 0;
  BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT;
  size_t available = 0;
  const uint8_t* next = input.data();
  while (result != BROTLI_DECODER_RESULT_SUCCESS) {
    if (result == BROTLI_DECODER_RESULT_ERROR) return damaged;
    // When the decoder stopped for lack of output room instead, `next` and `available` still mark
    // its unread input and must be left as they are.
    if (result == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT) {
      ssize_t got;
      while ((got = pread(from, input.data(), input.size(), static_cast<off_t>(inAt))) < 0 && errno == EINTR) {
      }
      if (got < 0) return errnoError(ErrorCode::kCannotWrite, "cannot read back", shown);
      if (got == 0) return damaged;  // it ends before its stream does
      inAt += static_cast<uint64_t>(got);
      available = static_cast<size_t>(got);
      next = input.data();
    }
    // Never more room than the bytes still to come, and one byte past them
    // to tell a stream that goes on.
    const uint64_t room = size - outAt + 1;
    size_t space = room < output.size() ? static_cast<size_t>(room) : output.size();
    uint8_t* out = output.data();
    result = BrotliDecoderDecompressStream(state.get(), &available, &next, &space, &out, nullptr);
    const size_t made = static_cast<size_t>(out - output.data());
    // Tested before the write and before outAt grows, so size - outAt cannot wrap. With size 10
    // and outAt 10 the room is 1; a byte made there is refused unwritten.
    if (made > size - outAt) return damaged;
    if (made > 0 && !writeAllAt(to, outAt, output.data(), made)) return outputError(toShown);
    outAt += made;
  }
  // Anything after the stream's end is no part of it.
  if (available != 0 || outAt != size) return damaged;
  // `available` covers only what was read so far; this probe at inAt finds bytes the file holds
  // beyond that.
  char extra;
  ssize_t got;
  while ((got = pread(from, &extra, 1, static_cast<off_t>(inAt))) < 0 && errno == EINTR) {
  }
  if (got != 0) return damaged;
  // Drops what a longer earlier content left in `to`. Failures return before this, so `to` may
  // then hold part of the output.
  if (ftruncate(to, static_cast<off_t>(size)) != 0) return outputError(toShown);
  return {};
}

}  // namespace drevix
