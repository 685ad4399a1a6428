// The compression of single objects in a release's compressed/ folder
// (release_layout.h). One codec: brotli at quality 11 with a 16 MiB window,
// which measured smallest on release trees of JavaScript, JSON and SVG
// (pdfjs-dist 6.5.438, 570 files, 37.6 MB: brotli 7.61 MB, xz -9e 7.70 MB,
// zstd -19 8.02 MB; the smallest of the three for each file, 7.58 MB).
// The codec calls live here only.
#ifndef DREVIX_RELEASE_OBJECT_CODEC_H_
#define DREVIX_RELEASE_OBJECT_CODEC_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "drevix/errors.h"

namespace drevix {

enum class ObjectCodec { kBrotli };

// The codec's name in the index of compressed objects ("br").
const char* codecName(ObjectCodec codec);
// The codec named `name`; false for none this program knows.
bool parseCodec(std::string_view name, ObjectCodec& codec);

// `bytes` compressed with `codec`; kNoMemory when it cannot be done.
Error compressObject(ObjectCodec codec, std::string_view bytes, std::string& compressed);

// Decompresses what `from` holds from its start into `to` from its start,
// cut there: it must come to exactly `size` bytes. More, fewer, or what
// does not decode is kReleaseDamaged; the output never passes `size` bytes,
// whatever the input. `shown` names the input in messages, `toShown` the
// output (kCannotWrite, kNoSpace).
Error decompressObject(ObjectCodec codec, int from, uint64_t size, int to, const std::string& shown,
                       const std::string& toShown);

}  // namespace drevix

#endif  // DREVIX_RELEASE_OBJECT_CODEC_H_
