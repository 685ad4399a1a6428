/*
 * Turns a codec's value or name into its row of a table built from DREVIX_STREAM_CODECS, and opens
 * readers and writers through the factories in that row. Callers get a usable reader even when
 * memory runs out, because a static one then stands in for it. The helpers for skipping, writing
 * zeros and compressing a whole buffer are built on the virtual read, append and finish, so they
 * work alike for each codec.
 */
#include "format/stream_codec.h"

#include <algorithm>
#include <new>
#include <utility>

namespace drevix {
namespace {

constexpr size_t kScratch = 65536;
constexpr size_t kZeroChunk = 1 << 16;
const uint8_t kZeros[kZeroChunk] = {};

// What a reader is when there was no memory to make one.
class NoMemoryReader final : public StreamReader {
 public:
  size_t read(uint8_t*, size_t) override { return 0; }
  Fault fault() const override { return Fault::kNoMemory; }
  bool complete() const override { return false; }
  std::string error() const override { return "not enough memory to decode"; }
};

// Static and without state, so it can be handed out when nothing can be allocated, and to several
// owners at once.
NoMemoryReader outOfMemory;

struct Codec {
  StreamCodec value;
  const char* name;
  StreamReaderPtr (*reader)(const StreamPlace&, const StreamParams&);
  std::unique_ptr<StreamWriter> (*writer)(std::vector<uint8_t>&, StreamTuning, const StreamParams&);
};

constexpr Codec kCodecs[] = {
#define DREVIX_CODEC_ROW(value, name, reader, writer) {StreamCodec::value, name, &reader, &writer},
    DREVIX_STREAM_CODECS(DREVIX_CODEC_ROW)
#undef DREVIX_CODEC_ROW
};

// Every StreamCodec is a row, in its order: the value is the row's index.
const Codec& codecOf(StreamCodec codec) { return kCodecs[static_cast<size_t>(codec)]; }

}  // namespace

const char* codecName(StreamCodec codec) { return codecOf(codec).name; }

// Leaves `codec` untouched when no row matches.
bool codecNamed(const std::string& name, StreamCodec& codec) {
  for (const Codec& row : kCodecs) {
    if (name == row.name) {
      codec = row.value;
      return true;
    }
  }
  return false;
}

uint64_t StreamReader::skipRest(uint64_t limit) {
  std::vector<uint8_t> scratch(kScratch);
  uint64_t skipped = 0;
  while (fault() == Fault::kNone && skipped <= limit) {
    // Asking for one byte above the limit shows whether the stream goes on. With limit 70000 the
    // reads ask for 65536 and then 4465, 70001 in all. A limit below 2^63 keeps the sum from
    // wrapping.
    size_t want = static_cast<size_t>(std::min<uint64_t>(scratch.size(), limit - skipped + 1));
    size_t got = read(scratch.data(), want);
    skipped += got;
    // A short read means the end or a fault, so there is nothing more to ask for.
    if (got < want) break;
  }
  return skipped;
}

void StreamReaderDeleter::operator()(StreamReader* reader) const {
  // The static reader was not made with new, so deleting it would be undefined.
  if (reader != &outOfMemory) delete reader;
}

StreamReaderPtr openStreamReader(StreamCodec codec, const StreamPlace& place, const StreamParams& params) {
  StreamReaderPtr reader = codecOf(codec).reader(place, params);
  return reader ? std::move(reader) : noMemoryReader();
}

StreamReaderPtr noMemoryReader() { return StreamReaderPtr(&outOfMemory); }

Error StreamWriter::appendZeros(uint64_t count) {
  while (count > 0) {
    // 150000 zeros go out as 65536, 65536 and 18928, all from the one constant block.
    size_t piece = static_cast<size_t>(std::min<uint64_t>(count, kZeroChunk));
    if (Error error = append(kZeros, piece)) return error;
    count -= piece;
  }
  return {};
}

std::unique_ptr<StreamWriter> openStreamWriter(StreamCodec codec, std::vector<uint8_t>& out, StreamTuning tuning,
                                               const StreamParams& params) {
  return codecOf(codec).writer(out, tuning, params);
}

Error compressStream(StreamCodec codec, const uint8_t* data, size_t size, std::vector<uint8_t>& out,
                     StreamTuning tuning, const StreamParams& params, StreamParams* used) {
  std::unique_ptr<StreamWriter> writer = openStreamWriter(codec, out, tuning, params);
  Error error = writer->append(data, size);
  if (!error) error = writer->finish();
  // Read after finish(), since params() holds from then on. On failure `used` keeps its old value.
  if (!error && used) *used = writer->params();
  return error;
}

}  // namespace drevix
