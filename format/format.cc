/*
 * Converts between the patch format's bytes and the integers and structs that stand for them. Two
 * pairs of primitives do the work, plain unsigned and sign-magnitude, and the header and tuple
 * functions apply them at fixed offsets, so an encoder and its decoder must agree field by field.
 * Decoding rejects nothing: it takes whatever the bytes say, and callers have to check the magic
 * and refuse negative sizes themselves.
 */
#include "format/format.h"

#include <cstring>
#include <limits>

namespace drevix {

// Goes from the last byte down, so bytes[0] ends up lowest: 10 27 and six zero bytes give 0x2710,
// which is 10000.
uint64_t decodePlain64(const uint8_t bytes[8]) {
  uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = (value << 8) | bytes[i];
  return value;
}

int64_t decodeSignMagnitude64(const uint8_t bytes[8]) {
  // The top bit of the last byte is the sign and is kept out of the magnitude. 05, six zero bytes
  // and 80 decode to -5; a set sign over a zero magnitude decodes to plain 0.
  uint64_t magnitude = bytes[7] & 0x7f;
  for (int i = 6; i >= 0; --i) magnitude = (magnitude << 8) | bytes[i];
  // The magnitude has 63 bits, so it and its negation are both in range.
  int64_t value = static_cast<int64_t>(magnitude);
  return (bytes[7] & 0x80) ? -value : value;
}

void encodePlain64(uint64_t value, uint8_t bytes[8]) {
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<uint8_t>(value >> (8 * i));
}

void encodeSignMagnitude64(int64_t value, uint8_t bytes[8]) {
  // Computed unsigned so that the most negative value does not overflow; its
  // magnitude does not fit 63 bits and writers never produce it.
  uint64_t magnitude = value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
  encodePlain64(magnitude, bytes);
  // Has to follow encodePlain64, which overwrites all eight bytes. For -5 it turns 05 and seven
  // zero bytes into 05, six zero bytes and 80.
  if (value < 0) bytes[7] |= 0x80;
}

bool hasFileMagic(const uint8_t header[kPatchFileHeaderSize]) {
  return std::memcmp(header + kFileMagicOffset, kPatchFileMagic, 8) == 0;
}

void encodeFileHeader(uint64_t entryCount, uint8_t header[kPatchFileHeaderSize]) {
  std::memcpy(header + kFileMagicOffset, kPatchFileMagic, 8);
  encodePlain64(entryCount, header + kEntryCountOffset);
}

bool hasEntryMagic(const uint8_t header[kEntryHeaderSize]) {
  return std::memcmp(header + kMagicOffset, kEntryMagic, 8) == 0 || hasCodedEntryMagic(header);
}

bool hasCodedEntryMagic(const uint8_t header[kEntryHeaderSize]) {
  return std::memcmp(header + kMagicOffset, kCodedEntryMagic, 8) == 0;
}

Digest readDigest(const uint8_t* bytes) {
  Digest digest;
  std::memcpy(digest.bytes.data(), bytes, digest.bytes.size());
  return digest;
}

EntryHeader decodeEntryHeader(const uint8_t bytes[kEntryHeaderSize]) {
  EntryHeader header;
  header.oldDigest = readDigest(bytes + kOldDigestOffset);
  header.newDigest = readDigest(bytes + kNewDigestOffset);
  header.oldSize = decodeSignMagnitude64(bytes + kOldSizeOffset);
  header.newSize = decodeSignMagnitude64(bytes + kNewSizeOffset);
  header.newTime = decodePlain64(bytes + kNewTimeOffset);
  header.controlLength = decodeSignMagnitude64(bytes + kControlLengthOffset);
  header.differenceLength = decodeSignMagnitude64(bytes + kDifferenceLengthOffset);
  header.payloadLength = decodeSignMagnitude64(bytes + kPayloadLengthOffset);
  // Tells only whether the magic is the coded one: a header with neither magic also decodes as not
  // coded, so hasEntryMagic must be asked separately.
  header.coded = hasCodedEntryMagic(bytes);
  return header;
}

void encodeEntryHeader(const EntryHeader& header, uint8_t bytes[kEntryHeaderSize]) {
  std::memcpy(bytes + kMagicOffset, header.coded ? kCodedEntryMagic : kEntryMagic, 8);
  std::memcpy(bytes + kOldDigestOffset, header.oldDigest.bytes.data(), 16);
  std::memcpy(bytes + kNewDigestOffset, header.newDigest.bytes.data(), 16);
  encodeSignMagnitude64(header.oldSize, bytes + kOldSizeOffset);
  encodeSignMagnitude64(header.newSize, bytes + kNewSizeOffset);
  encodePlain64(header.newTime, bytes + kNewTimeOffset);
  encodeSignMagnitude64(header.controlLength, bytes + kControlLengthOffset);
  encodeSignMagnitude64(header.differenceLength, bytes + kDifferenceLengthOffset);
  encodeSignMagnitude64(header.payloadLength, bytes + kPayloadLengthOffset);
}

ControlTuple decodeControlTuple(const uint8_t bytes[kControlTupleSize]) {
  // The initializer is positional, so the reads at 0, 8 and 16 must stay in the order ControlTuple
  // declares its fields.
  return {decodeSignMagnitude64(bytes), decodeSignMagnitude64(bytes + 8),
          decodeSignMagnitude64(bytes + 16)};
}

void encodeControlTuple(const ControlTuple& tuple, uint8_t bytes[kControlTupleSize]) {
  encodeSignMagnitude64(tuple.addLength, bytes);
  encodeSignMagnitude64(tuple.extraLength, bytes + 8);
  encodeSignMagnitude64(tuple.oldSeek, bytes + 16);
}

// Seconds before 1970 work too: -1 gives 116444735990000000, one second of ticks below the epoch.
uint64_t fileTimeFromUnixSeconds(int64_t seconds) {
  // Modular arithmetic: the result is the same bit pattern a signed
  // computation would give, without signed overflow.
  return kUnixEpochAsFileTime + static_cast<uint64_t>(seconds) * kFileTimeTicksPerSecond;
}

int64_t unixSecondsFromFileTime(uint64_t fileTime) {
  // Picks the order of subtraction so that the unsigned difference cannot wrap.
  if (fileTime >= kUnixEpochAsFileTime) {
    return static_cast<int64_t>((fileTime - kUnixEpochAsFileTime) / kFileTimeTicksPerSecond);
  }
  // Dividing the distance and then negating rounds toward 1970: 15000000 ticks before the epoch
  // give -1, not -2.
  return -static_cast<int64_t>((kUnixEpochAsFileTime - fileTime) / kFileTimeTicksPerSecond);
}

}  // namespace drevix
