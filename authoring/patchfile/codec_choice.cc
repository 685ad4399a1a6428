#include "authoring/patchfile/codec_choice.h"

#include <algorithm>
#include <sstream>

namespace drevix {
namespace {

// Streams up to this size are compressed whole in every codec allowed.
constexpr size_t kWholeTrial = 128 << 10;
// A larger one is sampled in this many slices of this size, spread evenly.
constexpr size_t kSlices = 4;
constexpr size_t kSlice = 32 << 10;

// lzma2's settings for each kind of stream, the first preferred: tuples are
// 8-byte fields whose high bytes are mostly zero (positions matter, literals
// hardly), difference bytes are byte-aligned noise around zeros, extra bytes
// new content of any kind.
std::vector<StreamParams> lzma2Settings(StreamKind kind) {
  switch (kind) {
    case StreamKind::kControl: return {{1, 3, 3, 0}, {0, 3, 3, 0}};
    case StreamKind::kDifference: return {{3, 0, 0, 0}, {4, 0, 0, 0}};
    case StreamKind::kExtra: return {{3, 0, 2, 0}, {3, 0, 0, 0}};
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

std::vector<Candidate> candidatesFor(const CodecChoice& choice, StreamKind kind, const uint8_t* data, size_t size,
                                     bool small) {
  bool zeros = kind == StreamKind::kDifference && choice.codecs.size() > 1 && almostAllZeros(data, size);
  std::vector<Candidate> candidates;
  for (StreamCodec codec : choice.codecs) {
    if (codec != StreamCodec::kLzma2) {
      candidates.push_back({codec, {}});
      continue;
    }
    if (zeros) continue;
    std::vector<StreamParams> settings = lzma2Settings(kind);
    if (!small) settings.resize(1);
    for (const StreamParams& params : settings) candidates.push_back({codec, params});
  }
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
              "unknown codec '" + name + "' (choose from bzip2, lzma2, zstd, brotli, or best)"};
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
  bool small = size <= kWholeTrial;
  std::vector<Candidate> candidates = candidatesFor(choice, kind, data, size, small);
  // The sample the candidates are weighed on: the stream itself when small.
  std::vector<uint8_t> sample;
  if (!small) {
    for (size_t i = 0; i < kSlices; ++i) {
      size_t at = (size - kSlice) / (kSlices - 1) * i;
      sample.insert(sample.end(), data + at, data + at + kSlice);
    }
  }
  const uint8_t* weighed = small ? data : sample.data();
  size_t weighedSize = small ? size : sample.size();
  size_t best = 0;
  size_t bestSize = SIZE_MAX;
  std::vector<uint8_t> bestStream;
  for (size_t i = 0; i < candidates.size() && candidates.size() > 1; ++i) {
    const Candidate& candidate = candidates[i];
    std::vector<uint8_t> stream;
    StreamParams used;
    if (candidate.codec == StreamCodec::kBzip2 && bzip2 && !bzip2->empty() && small) {
      stream = *bzip2;
    } else if (Error error = compressStream(candidate.codec, weighed, weighedSize, stream, StreamTuning::kStored,
                                            candidate.params, &used)) {
      return error;
    }
    if (stream.size() < bestSize) {
      best = i;
      bestSize = stream.size();
      bestStream.swap(stream);
      candidates[i].params = used;
    }
  }
  coding.codec = candidates[best].codec;
  coding.params = candidates[best].params;
  if (small && candidates.size() > 1) {
    out.insert(out.end(), bestStream.begin(), bestStream.end());
    return {};
  }
  if (coding.codec == StreamCodec::kBzip2 && bzip2 && !bzip2->empty()) {
    out.insert(out.end(), bzip2->begin(), bzip2->end());
    return {};
  }
  return compressStream(coding.codec, data, size, out, StreamTuning::kStored, coding.params, &coding.params);
}

}  // namespace drevix
