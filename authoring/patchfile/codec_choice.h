// Which codecs a new entry's streams may be in, and the choice among them
// for each stream.
//
// bzip2 alone (the default) makes entries of the first kind, exactly as they
// always were; any other set makes coded entries (format/codec_descriptor.h),
// each stream in the codec of the set that makes it smallest. The choice is
// not made by compressing every stream in every codec at its slowest: only
// a small stream is tried in every codec; a larger one in lzma2 (which makes
// nearly every such stream smallest) and in bzip2 when the path search made
// its bzip2 stream already, but a difference stream of almost only zeros,
// where lzma2 does poorly on the long runs and brotli best, in brotli and
// bzip2, and one that zstd's quick setting hardly shrinks, where lzma2 is
// slow for nothing, in zstd and bzip2; brotli at its best, far the slowest, only where its quick setting
// comes near the smallest so far. lzma2's lc, lp and pb follow the stream's
// kind (tuples of 8-byte fields, difference bytes, new bytes), and a small
// stream tries a second setting.
#ifndef DREVIX_AUTHORING_PATCHFILE_CODEC_CHOICE_H_
#define DREVIX_AUTHORING_PATCHFILE_CODEC_CHOICE_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "drevix/errors.h"
#include "format/codec_descriptor.h"
#include "format/stream_codec.h"

namespace drevix {

struct CodecChoice {
  std::vector<StreamCodec> codecs{StreamCodec::kBzip2};  // in StreamCodec's order, none twice

  // False for bzip2 alone: entries of the first kind.
  bool coded() const { return !(codecs.size() == 1 && codecs[0] == StreamCodec::kBzip2); }
  bool allows(StreamCodec codec) const;
};

// "best" (every codec), or a comma-separated list of codec names. Fails
// with kInvalidArgument naming what is wrong.
Error parseCodecChoice(const std::string& text, CodecChoice& choice);

// The three kinds of stream, in an entry's order.
enum class StreamKind { kControl, kDifference, kExtra };

// Appends `data` compressed in the codec of `choice` that makes it
// smallest, and sets `coding` to how it is coded. `bzip2`, when not null
// and not empty, is the stream compressed in bzip2 already, taken as that
// codec's candidate. Fails (kInternal) when a compressor does.
Error compressChosen(const CodecChoice& choice, StreamKind kind, const uint8_t* data, size_t size,
                     const std::vector<uint8_t>* bzip2, std::vector<uint8_t>& out, StreamCoding& coding);

}  // namespace drevix

#endif  // DREVIX_AUTHORING_PATCHFILE_CODEC_CHOICE_H_
