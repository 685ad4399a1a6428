/*
 * Turns the codec descriptor of a coded entry into codings and back, and works out where the
 * entry's three streams lie in its payload. entryLayout checks the lengths before it lets the
 * descriptor be decoded. openEntryStream then opens a stream from its coding, and for a checked
 * one wraps the codec's reader in another that keeps a running CRC-32 of the decoded bytes.
 */
#include "format/codec_descriptor.h"

#include <lzma.h>

#include <new>
#include <utility>

namespace drevix {
namespace {

uint32_t decode32(const uint8_t* bytes) {
  // Lowest byte first: 0, 0, 1, 0 gives 65536. Each byte is widened to unsigned before the shift,
  // as a high last byte would not fit a signed int.
  return static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
         static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
}

void encode32(uint32_t value, uint8_t* bytes) {
  for (int k = 0; k < 4; ++k) bytes[k] = static_cast<uint8_t>(value >> (8 * k));
}

// A stream read through, its decoded bytes checked against their CRC-32 once
// its end is read.
class CheckedReader final : public StreamReader {
 public:
  CheckedReader(StreamReaderPtr inner, uint32_t crc) : inner_(std::move(inner)), expected_(crc) {}

  // The caller gets decoded bytes before the verdict on them is known; it falls in the read that
  // completes the inner stream. Until then complete() stays false, so a caller that stops early
  // has had no check.
  size_t read(uint8_t* out, size_t size) override {
    size_t got = inner_->read(out, size);
    // The CRC so far goes in as the start value, so the result does not depend on how the reads
    // divide the stream.
    crc_ = lzma_crc32(out, got, crc_);
    if (!checked_ && inner_->complete()) {
      checked_ = true;
      wrong_ = crc_ != expected_;
    }
    return got;
  }
  Fault fault() const override { return wrong_ ? Fault::kDamaged : inner_->fault(); }
  bool complete() const override { return checked_ && !wrong_ && inner_->complete(); }
  std::string error() const override {
    // The inner reader's own message goes first, as it says more closely what went wrong.
    std::string inner = inner_->error();
    if (!inner.empty() || !wrong_) return inner;
    return "the decoded bytes do not match the stream's CRC-32";
  }

 private:
  StreamReaderPtr inner_;
  uint32_t expected_;
  uint32_t crc_ = 0;
  bool checked_ = false;
  bool wrong_ = false;
};

}  // namespace

uint32_t streamCrc(const uint8_t* data, size_t size) { return lzma_crc32(data, size, 0); }

StreamReaderPtr openEntryStream(const StreamCoding& coding, const StreamPlace& place, bool checked) {
  StreamReaderPtr inner = openStreamReader(coding.codec, place, coding.params);
  // A reader that only reports lack of memory is passed on as it is, with no stream to check.
  if (!checked || inner->fault() == StreamReader::Fault::kNoMemory) return inner;
  StreamReaderPtr reader(new (std::nothrow) CheckedReader(std::move(inner), coding.crc));
  return reader ? std::move(reader) : noMemoryReader();
}

Error decodeCodecDescriptor(const uint8_t bytes[kCodecDescriptorSize], EntryCodings& codings) {
  for (size_t i = 0; i < codings.size(); ++i) {
    const uint8_t* record = bytes + i * kCodecRecordSize;
    std::string stream = kStreamNames[i];
    // The codec byte indexes kStreamCodecs below, so it is checked against the table's size first.
    if (record[0] >= std::size(kStreamCodecs)) {
      return {ErrorCode::kPatchDamaged, "the " + stream + " stream's codec " + std::to_string(record[0]) + " is unknown"};
    }
    StreamCoding& coding = codings[i];
    coding.codec = kStreamCodecs[record[0]];
    // Clears what an earlier use of codings may have left, so that codecs without settings compare
    // equal.
    coding.params = {};
    coding.crc = decode32(record + 8);
    if (coding.codec == StreamCodec::kLzma2) {
      coding.params.lc = record[1];
      coding.params.lp = record[2];
      coding.params.pb = record[3];
      coding.params.dictionarySize = decode32(record + 4);
      continue;
    }
    for (size_t at = 1; at < 8; ++at) {
      // encodeCodecDescriptor writes zeros here, so a record with anything else did not come from
      // it.
      if (record[at] != 0) {
        return {ErrorCode::kPatchDamaged, "the " + stream + " stream's codec record has settings its codec has not"};
      }
    }
  }
  return {};
}

void encodeCodecDescriptor(const EntryCodings& codings, uint8_t bytes[kCodecDescriptorSize]) {
  for (size_t i = 0; i < codings.size(); ++i) {
    uint8_t* record = bytes + i * kCodecRecordSize;
    const StreamParams& p = codings[i].params;
    // Settings left in params for another codec are not written, since decoding would refuse the
    // record.
    bool lzma2 = codings[i].codec == StreamCodec::kLzma2;
    uint32_t dictionary = lzma2 ? p.dictionarySize : 0;
    record[0] = static_cast<uint8_t>(codings[i].codec);
    record[1] = lzma2 ? p.lc : 0;
    record[2] = lzma2 ? p.lp : 0;
    record[3] = lzma2 ? p.pb : 0;
    encode32(dictionary, record + 4);
    encode32(codings[i].crc, record + 8);
  }
}

std::string describeCodings(const EntryCodings& codings) {
  std::string text;
  for (const StreamCoding& coding : codings) {
    if (!text.empty()) text += ",";
    text += codecName(coding.codec);
  }
  return text;
}

Error entryLayout(const EntryHeader& header, const uint8_t* descriptor, EntryLayout& layout) {
  Error damaged{ErrorCode::kPatchDamaged, "the entry's header gives impossible lengths"};
  // Negative lengths must go before the casts below, which would turn -1 into a huge unsigned
  // value.
  if (header.controlLength < 0 || header.differenceLength < 0 || header.payloadLength < 0) return damaged;
  layout = {};
  layout.streamsOffset = header.coded ? kCodecDescriptorSize : 0;
  uint64_t payload = static_cast<uint64_t>(header.payloadLength);
  layout.control = static_cast<uint64_t>(header.controlLength);
  layout.difference = static_cast<uint64_t>(header.differenceLength);
  // Taken one at a time from what is left, so that no sum can wrap.
  if (layout.streamsOffset > payload || layout.control > payload - layout.streamsOffset ||
      layout.difference > payload - layout.streamsOffset - layout.control) {
    return damaged;
  }
  // The extra stream has no length of its own in the header and takes the rest: a coded payload of
  // 100 with control 20 and difference 30 leaves 100 - 36 - 20 - 30 = 14.
  layout.extra = payload - layout.streamsOffset - layout.control - layout.difference;
  // The codings keep their defaults, bzip2 for all three streams, and descriptor is not touched.
  if (!header.coded) return {};
  return decodeCodecDescriptor(descriptor, layout.codings);
}

}  // namespace drevix
