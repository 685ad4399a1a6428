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
// (`reader`: StreamReaderPtr(const StreamPlace&), null when memory ran out;
// `writer`: std::unique_ptr<StreamWriter>(std::vector<uint8_t>&, StreamTuning)).
// clang-format off
#define DREVIX_STREAM_CODECS(X) \
  X(kBzip2, "bzip2", openBzip2Reader, openBzip2Writer)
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

// The codec of every entry's three streams: the entry magic names bzip2,
// and the format has no other way yet.
inline constexpr StreamCodec kEntryStreamCodec = StreamCodec::kBzip2;

// "bzip2", ...
const char* codecName(StreamCodec codec);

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
StreamReaderPtr openStreamReader(StreamCodec codec, const StreamPlace& place);

// What a written stream is for.
enum class StreamTuning {
  kStored,            // the stream is stored: exactly the bytes entries hold
  kMeasuredZeroRuns,  // only its length counts, and it is mostly short runs of
                      // zeros (a difference stream): a codec may take a way
                      // quicker for such bytes to the same length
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
};

// A writer of `codec` appending to `out`; never null.
std::unique_ptr<StreamWriter> openStreamWriter(StreamCodec codec, std::vector<uint8_t>& out,
                                               StreamTuning tuning = StreamTuning::kStored);

// The complete stream of `size` bytes at `data`, appended to `out`.
Error compressStream(StreamCodec codec, const uint8_t* data, size_t size, std::vector<uint8_t>& out,
                     StreamTuning tuning = StreamTuning::kStored);

#define DREVIX_CODEC_FACTORIES(value, name, reader, writer) \
  StreamReaderPtr reader(const StreamPlace& place);         \
  std::unique_ptr<StreamWriter> writer(std::vector<uint8_t>& out, StreamTuning tuning);
DREVIX_STREAM_CODECS(DREVIX_CODEC_FACTORIES)
#undef DREVIX_CODEC_FACTORIES

}  // namespace drevix

#endif  // DREVIX_FORMAT_STREAM_CODEC_H_
