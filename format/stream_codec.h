// The codecs an entry's streams can be in, and the one way to read or write
// a stream in any of them: the applier, verify and the writing side name a
// codec and never its implementation.
//
// A codec is its own file pair here (bzip2's reader and writer have one
// each), defining the two factories its line in DREVIX_STREAM_CODECS names,
// and that line: nothing else needs to know of it.
//
// Readers and writers are called a buffer at a time, never a byte at a time,
// so that the call through the interface costs nothing next to the codec.
#ifndef DREVIX_FORMAT_STREAM_CODEC_H_
#define DREVIX_FORMAT_STREAM_CODEC_H_

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "drevix/errors.h"

// Every codec: its StreamCodec value, its name, and its factories
// (`reader`: StreamReaderPtr(const StreamPlace&, const StreamParams&), null
// when memory ran out; `writer`: std::unique_ptr<StreamWriter>(
// std::vector<uint8_t>&, StreamTuning, const StreamParams&)). A codec's
// place in the list is its number in a coded entry's descriptor
// (format/codec_descriptor.h): new ones go at the end.
// clang-format off
#define DREVIX_STREAM_CODECS(X) \
  X(kBzip2, "bzip2", openBzip2Reader, openBzip2Writer) \
  X(kLzma2, "lzma2", openLzma2Reader, openLzma2Writer) \
  X(kZstd, "zstd", openZstdReader, openZstdWriter) \
  X(kBrotli, "brotli", openBrotliReader, openBrotliWriter)
// clang-format on

namespace drevix {

enum class StreamCodec : uint8_t {
#define DREVIX_CODEC_VALUE(value, name, reader, writer) value,
  DREVIX_STREAM_CODECS(DREVIX_CODEC_VALUE)
#undef DREVIX_CODEC_VALUE
};

// Every codec, in StreamCodec's order.
inline constexpr StreamCodec kStreamCodecs[] = {
#define DREVIX_CODEC_ITEM(value, name, reader, writer) StreamCodec::value,
    DREVIX_STREAM_CODECS(DREVIX_CODEC_ITEM)
#undef DREVIX_CODEC_ITEM
};

// The codec of every stream of an entry of the first kind, whose magic
// names bzip2; a coded entry names each stream's codec in its descriptor.
inline constexpr StreamCodec kEntryStreamCodec = StreamCodec::kBzip2;

// "bzip2", ...
const char* codecName(StreamCodec codec);

// The codec named `name`; false when there is none.
bool codecNamed(const std::string& name, StreamCodec& codec);

// What a stream's reader needs besides its bytes, as a coded entry's
// descriptor holds it; all zero for every codec but lzma2, whose raw
// streams do not say how large a dictionary they need.
struct StreamParams {
  uint8_t lc = 0;  // lzma2: literal context bits
  uint8_t lp = 0;  // lzma2: literal position bits
  uint8_t pb = 0;  // lzma2: position bits
  uint32_t dictionarySize = 0;  // lzma2

  friend bool operator==(const StreamParams&, const StreamParams&) = default;
};

// The largest window a reader accepts, so that DrevixApply's memory stays
// bounded whatever an entry claims: an lzma2 dictionary or zstd window
// beyond it is refused as damage, as brotli's large windows are (brotli's
// own end at 16 MiB too). Writers size windows to the stream up to it: a
// larger one made no difference stream of the corpus smaller by 0.1%.
inline constexpr uint32_t kMaxStreamWindow = uint32_t{1} << 24;

// Where a stream's compressed bytes start, and how they are read.
struct StreamPlace {
  enum class Kind {
    kShared,  // from `file`, which other readers may share and which must stay
              // open, as far as the stream goes: each read positions it first
    kWindow,  // through a window of the reader's own over `fd`, which must stay
              // open, as far as the stream goes: the same bytes as kShared
    kRegion,  // through a window of its own over `fd`: the stream must fill
              // exactly the `regionLength` bytes from `regionStart`, and
              // nothing outside them is read
  };

  static StreamPlace shared(FILE* file, int64_t start) { return {.kind = Kind::kShared, .file = file, .start = start}; }
  static StreamPlace window(int fd, int64_t start) { return {.kind = Kind::kWindow, .fd = fd, .start = start}; }
  static StreamPlace region(int fd, uint64_t start, uint64_t length) {
    return {.kind = Kind::kRegion, .fd = fd, .regionStart = start, .regionLength = length};
  }

  Kind kind = Kind::kShared;
  FILE* file = nullptr;      // kShared
  int fd = -1;               // kWindow and kRegion
  int64_t start = 0;         // kShared and kWindow
  uint64_t regionStart = 0;  // kRegion: any values, which the reader checks
  uint64_t regionLength = 0;
};

// One stream decoded a piece at a time. Patch files come from anywhere: a
// reader never holds more than the piece it is asked for, however much a
// stream claims to hold.
class StreamReader {
 public:
  enum class Fault {
    kNone,        // no fault so far; the end of the stream is none either
    kCannotOpen,  // the codec would not start a reader
    kNoMemory,    // memory ran out
    kDamaged,     // anything else: the stream, or its region, is not whole
  };

  virtual ~StreamReader() = default;

  // Delivers up to `size` decoded bytes and returns how many. Fewer come
  // only at the end of the stream or on a fault, which fault() then tells.
  virtual size_t read(uint8_t* out, size_t size) = 0;

  virtual Fault fault() const = 0;

  // True once the stream's end was decoded (for a region: and it closed the
  // region exactly) and there was no fault.
  virtual bool complete() const = 0;

  // Empty, or why the stream is not (for a region: the region is not
  // exactly) one whole stream of its codec.
  virtual std::string error() const = 0;

  // Decodes and discards the rest of the stream, stopping after `limit` + 1
  // bytes, and tells how many it discarded: more than `limit` means the
  // stream holds more. `limit` is below 2^63.
  uint64_t skipRest(uint64_t limit);
};

// Owns a reader, but for the one shared reader that tells of memory running
// out, which is never freed.
struct StreamReaderDeleter {
  void operator()(StreamReader* reader) const;
};
using StreamReaderPtr = std::unique_ptr<StreamReader, StreamReaderDeleter>;

// A reader of the stream of `codec` at `place`; never null (when memory runs
// out, one whose fault() is kNoMemory).
StreamReaderPtr openStreamReader(StreamCodec codec, const StreamPlace& place, const StreamParams& params = {});

// The reader openStreamReader gives when memory runs out, for readers made
// over it.
StreamReaderPtr noMemoryReader();

// What a written stream is for.
enum class StreamTuning {
  kStored,            // the stream is stored: exactly the bytes entries hold
  kMeasuredZeroRuns,  // only its length counts, and it is mostly short runs of
                      // zeros (a difference stream): a codec may take a way
                      // quicker for such bytes to the same length
  kEstimate,          // only its length counts, roughly: a codec may take a
                      // quick setting, to choose between codecs by
};

// One stream compressed as its bytes come, appended to a buffer, which holds
// the stream once finish() returns and must not be touched before. Every
// call returns kInternal with the cause when the codec fails; after a
// failure the writer is done. Memory running out throws std::bad_alloc, as
// it does for the buffer.
class StreamWriter {
 public:
  virtual ~StreamWriter() = default;

  virtual Error append(const uint8_t* data, size_t size) = 0;
  // Ends the stream; nothing may be appended after.
  virtual Error finish() = 0;

  // `count` zero bytes, without a buffer of them.
  Error appendZeros(uint64_t count);

  // Once finish() returned, what a reader of the stream needs to be told.
  virtual StreamParams params() const { return {}; }
};

// A writer of `codec` appending to `out`; never null. `params` asks for
// settings where the codec takes some (lzma2's lc, lp and pb; all zero:
// its own choice); params() tells those it used.
std::unique_ptr<StreamWriter> openStreamWriter(StreamCodec codec, std::vector<uint8_t>& out,
                                               StreamTuning tuning = StreamTuning::kStored,
                                               const StreamParams& params = {});

// The complete stream of `size` bytes at `data`, appended to `out`; with
// `used`, what its reader needs.
Error compressStream(StreamCodec codec, const uint8_t* data, size_t size, std::vector<uint8_t>& out,
                     StreamTuning tuning = StreamTuning::kStored, const StreamParams& params = {},
                     StreamParams* used = nullptr);

#define DREVIX_CODEC_FACTORIES(value, name, reader, writer)                          \
  StreamReaderPtr reader(const StreamPlace& place, const StreamParams& params);      \
  std::unique_ptr<StreamWriter> writer(std::vector<uint8_t>& out, StreamTuning tuning, \
                                       const StreamParams& params);
DREVIX_STREAM_CODECS(DREVIX_CODEC_FACTORIES)
#undef DREVIX_CODEC_FACTORIES

}  // namespace drevix

#endif  // DREVIX_FORMAT_STREAM_CODEC_H_
