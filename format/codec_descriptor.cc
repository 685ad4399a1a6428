#include "format/codec_descriptor.h"

namespace drevix {

Error decodeCodecDescriptor(const uint8_t bytes[kCodecDescriptorSize], EntryCodings& codings) {
  for (size_t i = 0; i < codings.size(); ++i) {
    const uint8_t* record = bytes + i * kCodecRecordSize;
    std::string stream = kStreamNames[i];
    if (record[0] >= std::size(kStreamCodecs)) {
      return {ErrorCode::kPatchDamaged, "the " + stream + " stream's codec " + std::to_string(record[0]) + " is unknown"};
    }
    StreamCoding& coding = codings[i];
    coding.codec = kStreamCodecs[record[0]];
    coding.params = {};
    if (coding.codec == StreamCodec::kLzma2) {
      coding.params.lc = record[1];
      coding.params.lp = record[2];
      coding.params.pb = record[3];
      coding.params.dictionarySize = static_cast<uint32_t>(record[4]) | static_cast<uint32_t>(record[5]) << 8 |
                                     static_cast<uint32_t>(record[6]) << 16 | static_cast<uint32_t>(record[7]) << 24;
      continue;
    }
    for (size_t at = 1; at < kCodecRecordSize; ++at) {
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
    bool lzma2 = codings[i].codec == StreamCodec::kLzma2;
    uint32_t dictionary = lzma2 ? p.dictionarySize : 0;
    record[0] = static_cast<uint8_t>(codings[i].codec);
    record[1] = lzma2 ? p.lc : 0;
    record[2] = lzma2 ? p.lp : 0;
    record[3] = lzma2 ? p.pb : 0;
    for (int k = 0; k < 4; ++k) record[4 + k] = static_cast<uint8_t>(dictionary >> (8 * k));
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
  if (header.controlLength < 0 || header.differenceLength < 0 || header.payloadLength < 0) return damaged;
  layout = {};
  layout.streamsOffset = header.coded ? kCodecDescriptorSize : 0;
  uint64_t payload = static_cast<uint64_t>(header.payloadLength);
  layout.control = static_cast<uint64_t>(header.controlLength);
  layout.difference = static_cast<uint64_t>(header.differenceLength);
  // Each below 2^63: the sums cannot wrap.
  if (layout.streamsOffset + layout.control + layout.difference > payload) return damaged;
  layout.extra = payload - layout.streamsOffset - layout.control - layout.difference;
  if (!header.coded) return {};
  return decodeCodecDescriptor(descriptor, layout.codings);
}

}  // namespace drevix
