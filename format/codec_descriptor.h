// A coded entry's descriptor: the 36 bytes its payload begins with, naming
// each of its three streams' codec and what the stream's reader needs.
//
// Offsets within the descriptor (after the 88-byte header):
//    0  control stream's record
//   12  difference stream's record
//   24  extra stream's record
// and within each 12-byte record:
//    0  codec: 0 bzip2, 1 lzma2, 2 zstd, 3 brotli (StreamCodec's order)
//    1  lzma2's lc, 2 lp, 3 pb
//    4  lzma2's dictionary size, 4 bytes little-endian
//    8  CRC-32 (as xz and zlib compute it) of the stream's decoded bytes,
//       4 bytes little-endian: lzma2, zstd and brotli streams carry no check
//       of their own, and a strict reading of the whole stream checks this
// Bytes 1 to 7 are zero for a codec that does not use them. The streams
// follow the descriptor, control first; controlLength and differenceLength
// are the first two streams' lengths and payloadLength counts the
// descriptor too.
//
// An entry of the first kind is read as one whose three streams are bzip2
// and begin right behind the header.
#ifndef DREVIX_FORMAT_CODEC_DESCRIPTOR_H_
#define DREVIX_FORMAT_CODEC_DESCRIPTOR_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "drevix/errors.h"
#include "format/format.h"
#include "format/stream_codec.h"

namespace drevix {

inline constexpr size_t kCodecRecordSize = 12;
inline constexpr size_t kCodecDescriptorSize = 3 * kCodecRecordSize;

struct StreamCoding {
  StreamCodec codec = StreamCodec::kBzip2;
  StreamParams params;
  uint32_t crc = 0;  // of the decoded bytes (coded entries only)

  friend bool operator==(const StreamCoding&, const StreamCoding&) = default;
};

// The codings of the control, difference and extra streams, in that order.
using EntryCodings = std::array<StreamCoding, 3>;

inline constexpr const char* kStreamNames[3] = {"control", "difference", "extra"};

// Decodes a descriptor; kPatchDamaged, saying what is wrong, when it names
// no codec of ours or a byte its codec does not use is not zero.
Error decodeCodecDescriptor(const uint8_t bytes[kCodecDescriptorSize], EntryCodings& codings);
void encodeCodecDescriptor(const EntryCodings& codings, uint8_t bytes[kCodecDescriptorSize]);

// The CRC-32 of `size` bytes at `data`, for StreamCoding::crc.
uint32_t streamCrc(const uint8_t* data, size_t size);

// A reader of a stream of an entry coded as `coding` at `place`: for a
// coded entry (`checked`), one that also checks the decoded bytes against
// the CRC once the stream's end is read, and is damaged when they differ.
StreamReaderPtr openEntryStream(const StreamCoding& coding, const StreamPlace& place, bool checked);

// "lzma2,lzma2,brotli": the three streams' codecs, for a listing.
std::string describeCodings(const EntryCodings& codings);

// Where an entry's streams lie within its payload and what their codings
// are: every reader of entries takes them from here.
struct EntryLayout {
  EntryCodings codings;
  uint64_t streamsOffset = 0;  // from the payload's start: 0, or the descriptor's size
  uint64_t control = 0;
  uint64_t difference = 0;
  uint64_t extra = 0;  // what the payload holds behind the other two
};

// The layout of the entry whose header is `header`, `descriptor` being the
// first kCodecDescriptorSize bytes of its payload (read only for a coded
// entry). kPatchDamaged when the lengths do not fit together or the
// descriptor is wrong.
Error entryLayout(const EntryHeader& header, const uint8_t* descriptor, EntryLayout& layout);

}  // namespace drevix

#endif  // DREVIX_FORMAT_CODEC_DESCRIPTOR_H_
