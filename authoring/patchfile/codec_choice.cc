#include "authoring/patchfile/codec_choice.h"

#include <algorithm>
#include <sstream>

namespace drevix {
namespace {

// "bzip2, lzma2, ...": every codec, as the codec list names them.
std::string codecList() {
  std::string list;
  for (StreamCodec codec : kStreamCodecs) list += (list.empty() ? "" : ", ") + std::string(codecName(codec));
  return list;
}

// Streams up to this size are tried in every codec allowed: their costs are
// small, and small streams are where the codecs' fixed costs differ most.
constexpr size_t kSmallStream = 16 << 10;
// brotli, the slowest to compress at its best, is tried whole on a larger
// stream only when it is a difference stream of almost only zeros, where it
// does best and costs little, or when its quick setting comes within this
// share of the smallest stream so far: its best is some 7% smaller than the
// quick one on the streams it wins. Only up to a size, past which it took
// seconds and won none.
constexpr double kBrotliGain = 0.93;
constexpr size_t kBrotliTrial = 1 << 20;
// lzma2 makes some 3 MB/s of a stream it cannot shrink, whatever its
// settings, and gains nothing there on zstd at its best, several times
// faster: a stream that zstd's quick setting leaves above this share of its
// size is not tried in lzma2.
constexpr double kIncompressible = 15.0 / 16;
// lzma2's settings for each kind of stream, the first preferred: tuples are
// 8-byte fields whose high bytes are mostly zero (positions matter, literals
// hardly), difference bytes are byte-aligned noise around zeros, extra bytes
// new content of any kind.
std::vector<StreamParams> lzma2Settings(StreamKind kind) {
  switch (kind) {
    case StreamKind::kControl: return {{0, 3, 3, 0}, {1, 3, 3, 0}};
    case StreamKind::kDifference: return {{3, 0, 0, 0}, {4, 0, 0, 0}};
    case StreamKind::kExtra: return {{3, 0, 0, 0}, {3, 0, 2, 0}};
  }
  return {{3, 0, 2, 0}};
}

// Whether all but a sliver of the bytes are zeros.
bool almostAllZeros(const uint8_t* data, size_t size) {
  size_t nonzero = 0;
  for (size_t i = 0; i < size; ++i) nonzero += data[i] != 0;
  return nonzero * 256 < size;
}

struct Candidate {
  StreamCodec codec;
  StreamParams params;
};

// The codecs worth compressing the stream in, of those allowed: every one
// for a small stream; else lzma2 (but for a difference stream of almost
// only zeros, which is brotli's and bzip2's, and one zstd's quick setting
// hardly shrinks, which is zstd's) and bzip2 when its stream is at hand
// already; and when that leaves none, the allowed ones but zstd,
// which is never the smaller of brotli and lzma2, and zstd alone last.
std::vector<Candidate> candidatesFor(const CodecChoice& choice, StreamKind kind, const uint8_t* data, size_t size,
                                     bool bzip2Ready, bool incompressible) {
  bool small = size <= kSmallStream;
  bool zeros = kind == StreamKind::kDifference && !small && almostAllZeros(data, size);
  std::vector<Candidate> candidates;
  auto add = [&](StreamCodec codec) {
    if (!choice.allows(codec)) return;
    if (codec != StreamCodec::kLzma2) {
      candidates.push_back({codec, {}});
      return;
    }
    std::vector<StreamParams> settings = lzma2Settings(kind);
    if (!small) settings.resize(1);
    for (const StreamParams& params : settings) candidates.push_back({codec, params});
  };
  if (small) {
    for (StreamCodec codec : choice.codecs) add(codec);
    return candidates;
  }
  if (zeros) {
    add(StreamCodec::kBrotli);
    add(StreamCodec::kBzip2);
  } else if (incompressible) {
    add(StreamCodec::kZstd);
    if (bzip2Ready) add(StreamCodec::kBzip2);
  } else {
    add(StreamCodec::kLzma2);
    if (bzip2Ready) add(StreamCodec::kBzip2);
  }
  if (candidates.empty()) {
    for (StreamCodec codec : {StreamCodec::kLzma2, StreamCodec::kBrotli, StreamCodec::kBzip2}) add(codec);
  }
  if (candidates.empty()) add(StreamCodec::kZstd);
  return candidates;
}

}  // namespace

bool CodecChoice::allows(StreamCodec codec) const {
  return std::find(codecs.begin(), codecs.end(), codec) != codecs.end();
}

Error parseCodecChoice(const std::string& text, CodecChoice& choice) {
  choice.codecs.clear();
  if (text == "best") {
    choice.codecs.assign(std::begin(kStreamCodecs), std::end(kStreamCodecs));
    return {};
  }
  std::stringstream list(text);
  std::string name;
  while (std::getline(list, name, ',')) {
    StreamCodec codec;
    if (!codecNamed(name, codec)) {
      return {ErrorCode::kInvalidArgument,
              "unknown codec '" + name + "' (choose from " + codecList() + ", or best)"};
    }
    if (!choice.allows(codec)) choice.codecs.push_back(codec);
  }
  if (choice.codecs.empty() || text.empty() || text.back() == ',') {
    return {ErrorCode::kInvalidArgument, "--codec needs a codec name, a list of them, or best"};
  }
  std::sort(choice.codecs.begin(), choice.codecs.end());
  return {};
}

Error compressChosen(const CodecChoice& choice, StreamKind kind, const uint8_t* data, size_t size,
                     const std::vector<uint8_t>* bzip2, std::vector<uint8_t>& out, StreamCoding& coding) {
  coding.crc = streamCrc(data, size);
  bool bzip2Ready = bzip2 && !bzip2->empty();
  bool incompressible = false;
  if (size > kSmallStream && choice.allows(StreamCodec::kLzma2) && choice.allows(StreamCodec::kZstd)) {
    std::vector<uint8_t> quick;
    if (Error error = compressStream(StreamCodec::kZstd, data, size, quick, StreamTuning::kEstimate)) return error;
    incompressible = static_cast<double>(quick.size()) > kIncompressible * static_cast<double>(size);
  }
  std::vector<Candidate> candidates = candidatesFor(choice, kind, data, size, bzip2Ready, incompressible);
  size_t bestSize = SIZE_MAX;
  std::vector<uint8_t> best;
  for (const Candidate& candidate : candidates) {
    std::vector<uint8_t> stream;
    StreamParams used;
    if (candidate.codec == StreamCodec::kBzip2 && bzip2Ready) {
      stream = *bzip2;
    } else if (Error error = compressStream(candidate.codec, data, size, stream, StreamTuning::kStored,
                                            candidate.params, &used)) {
      return error;
    }
    if (stream.size() < bestSize) {
      bestSize = stream.size();
      best.swap(stream);
      coding.codec = candidate.codec;
      coding.params = used;
    }
  }
  bool brotliTried = std::any_of(candidates.begin(), candidates.end(),
                                 [](const Candidate& c) { return c.codec == StreamCodec::kBrotli; });
  if (!brotliTried && choice.allows(StreamCodec::kBrotli) && size <= kBrotliTrial) {
    std::vector<uint8_t> quick;
    if (Error error = compressStream(StreamCodec::kBrotli, data, size, quick, StreamTuning::kEstimate)) return error;
    if (static_cast<double>(quick.size()) * kBrotliGain < static_cast<double>(bestSize)) {
      std::vector<uint8_t> stream;
      if (Error error = compressStream(StreamCodec::kBrotli, data, size, stream)) return error;
      if (stream.size() < bestSize) {
        best.swap(stream);
        coding.codec = StreamCodec::kBrotli;
        coding.params = {};
      }
    }
  }
  out.insert(out.end(), best.begin(), best.end());
  return {};
}

}  // namespace drevix
