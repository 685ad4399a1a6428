// The compressor of a bundle's payload (release/bundle_format.h), kept to
// this pair so that the library calls live in one place. One codec today,
// brotli at its densest with a window up to kBundleWindowBits; the bundle
// names its codec in a byte, so that another may follow.
#ifndef DREVIX_RELEASE_BUNDLE_CODEC_H_
#define DREVIX_RELEASE_BUNDLE_CODEC_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "drevix/errors.h"

namespace drevix {

enum class BundleCodec : uint8_t { kBrotli = 1 };

// The largest window a bundle is made with and the decoder's memory is
// bounded for: 64 MiB, so that contents repeated that far apart (a build
// and its legacy twin) are found.
inline constexpr int kBundleWindowBits = 26;

// Where compressed or decoded bytes go; an Error stops the stream.
using BytesSink = std::function<Error(const uint8_t* data, size_t size)>;

// One compressed stream, written through `sink` as it grows.
class BundleEncoder {
 public:
  // `expected`: the bytes that will be given, to size the window to them.
  BundleEncoder(uint64_t expected, BytesSink sink);
  ~BundleEncoder();
  BundleEncoder(const BundleEncoder&) = delete;
  BundleEncoder& operator=(const BundleEncoder&) = delete;
  // kNoMemory when the encoder cannot be had; the sink's errors.
  Error add(const uint8_t* data, size_t size);
  Error finish();

 private:
  Error run(int operation, const uint8_t* data, size_t size);
  struct State;
  std::unique_ptr<State> state_;
  BytesSink sink_;
};

// The decoder of one stream. Its memory is held to a budget that a window
// of kBundleWindowBits fits: a stream that would need more is refused.
// `sink` takes the decoded bytes.
class BundleDecoder {
 public:
  explicit BundleDecoder(BytesSink sink);
  ~BundleDecoder();
  BundleDecoder(const BundleDecoder&) = delete;
  BundleDecoder& operator=(const BundleDecoder&) = delete;
  // Feeds compressed bytes. kNotAuthentic when they are not a stream of
  // the codec (or one past the budget), or go on after it ended; the
  // sink's errors.
  Error add(const uint8_t* data, size_t size);
  // Whether the stream has ended.
  bool ended() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
  BytesSink sink_;
};

}  // namespace drevix

#endif  // DREVIX_RELEASE_BUNDLE_CODEC_H_
