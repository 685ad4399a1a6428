// The patch file layout: a 16-byte file header, then entries of an 88-byte
// header and a payload of three streams (control, difference, extra). An
// entry of the first kind (kEntryMagic) holds three bzip2 streams; a coded
// entry (kCodedEntryMagic) has the same header fields, and its payload
// begins with a descriptor naming each stream's codec
// (format/codec_descriptor.h) before the streams.
//
// Every integer is 8 bytes little-endian and is decoded byte by byte, so the
// format is the same on every host. Header integers never legitimately have
// the top bit set; tuple values are sign-magnitude because seeks go backwards.
#ifndef DREVIX_FORMAT_FORMAT_H_
#define DREVIX_FORMAT_FORMAT_H_

#include <array>
#include <cstddef>
#include <cstdint>

#include "digest/md5.h"

namespace drevix {

inline constexpr char kPatchFileMagic[8] = {'D', 'R', 'E', 'V', 'F', 'I', 'L', 'E'};
inline constexpr char kEntryMagic[8] = {'B', 'Z', '2', 'P', 'A', 'T', 'C', 'H'};
inline constexpr char kCodedEntryMagic[8] = {'D', 'R', 'V', 'X', 'C', 'O', 'D', 'C'};

inline constexpr size_t kPatchFileHeaderSize = 16;
inline constexpr size_t kEntryHeaderSize = 88;
inline constexpr size_t kControlTupleSize = 24;

// Field offsets within the 16-byte PatchFileHeader.
inline constexpr size_t kFileMagicOffset = 0;
inline constexpr size_t kEntryCountOffset = 8;

// Field offsets within the 88-byte EntryHeader.
inline constexpr size_t kMagicOffset = 0;
inline constexpr size_t kOldDigestOffset = 8;
inline constexpr size_t kNewDigestOffset = 24;
inline constexpr size_t kOldSizeOffset = 40;
inline constexpr size_t kNewSizeOffset = 48;
inline constexpr size_t kNewTimeOffset = 56;
inline constexpr size_t kControlLengthOffset = 64;
inline constexpr size_t kDifferenceLengthOffset = 72;
inline constexpr size_t kPayloadLengthOffset = 80;

// newTime counts 100 ns intervals since 1601-01-01; this is 1970-01-01.
inline constexpr uint64_t kUnixEpochAsFileTime = 116444736000000000ull;
inline constexpr uint64_t kFileTimeTicksPerSecond = 10000000ull;

uint64_t decodePlain64(const uint8_t bytes[8]);
int64_t decodeSignMagnitude64(const uint8_t bytes[8]);
void encodePlain64(uint64_t value, uint8_t bytes[8]);
void encodeSignMagnitude64(int64_t value, uint8_t bytes[8]);

bool hasFileMagic(const uint8_t header[kPatchFileHeaderSize]);
// The file header of a patch file that counts `entryCount` entries.
void encodeFileHeader(uint64_t entryCount, uint8_t header[kPatchFileHeaderSize]);
// Whether the header begins with the magic of either kind of entry.
bool hasEntryMagic(const uint8_t header[kEntryHeaderSize]);
// Whether it begins with a coded entry's.
bool hasCodedEntryMagic(const uint8_t header[kEntryHeaderSize]);

Digest readDigest(const uint8_t* bytes);

// A decoded entry header, as the writing side fills it and the listing shows it.
// Sizes and lengths are the sign-magnitude reading; a negative one is invalid.
struct EntryHeader {
  Digest oldDigest;
  Digest newDigest;
  int64_t oldSize = 0;
  int64_t newSize = 0;
  uint64_t newTime = 0;
  int64_t controlLength = 0;
  int64_t differenceLength = 0;
  int64_t payloadLength = 0;
  bool coded = false;  // a coded entry's magic, not the first kind's
};

EntryHeader decodeEntryHeader(const uint8_t bytes[kEntryHeaderSize]);
void encodeEntryHeader(const EntryHeader& header, uint8_t bytes[kEntryHeaderSize]);

// One step of the rebuild: add addLength difference bytes to old bytes, copy
// extraLength extra bytes, then move the old position by addLength + oldSeek.
struct ControlTuple {
  int64_t addLength = 0;
  int64_t extraLength = 0;
  int64_t oldSeek = 0;

  friend bool operator==(const ControlTuple&, const ControlTuple&) = default;
};

ControlTuple decodeControlTuple(const uint8_t bytes[kControlTupleSize]);
void encodeControlTuple(const ControlTuple& tuple, uint8_t bytes[kControlTupleSize]);

// Seconds since 1970 <-> newTime. Times before 1970 come out negative rather
// than wrapping around.
uint64_t fileTimeFromUnixSeconds(int64_t seconds);
int64_t unixSecondsFromFileTime(uint64_t fileTime);

}  // namespace drevix

#endif  // DREVIX_FORMAT_FORMAT_H_
