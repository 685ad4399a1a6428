/*
 * Pins the byte layout of the patch format and its time conversion. Expected bytes and numbers are
 * mostly written out by hand, so an encoder and a decoder that were wrong in the same way would
 * still be caught. The round trips then cover whole headers and tuples.
 */
#include "format/format.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>

namespace drevix {
namespace {

using Eight = std::array<uint8_t, 8>;

TEST(Format, ReadingsOfTheSameBytes) {
  struct Case {
    Eight bytes;
    uint64_t plain;
    int64_t signMagnitude;
  };
  // The fourth row, a sign bit alone, works for decoding only: it reads as 0, but 0 is encoded
  // without the sign bit. The last row has all bytes different, so any mistake in byte order
  // shows.
  const Case cases[] = {
      {{0, 0, 0, 0, 0, 0, 0, 0}, 0, 0},
      {{1, 0, 0, 0, 0, 0, 0, 0}, 1, 1},
      {{5, 0, 0, 0, 0, 0, 0, 0x80}, (1ull << 63) + 5, -5},
      {{0, 0, 0, 0, 0, 0, 0, 0x80}, 1ull << 63, 0},
      {{0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f}, INT64_MAX, INT64_MAX},
      {{0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, UINT64_MAX, -INT64_MAX},
      {{0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01}, 0x0102030405060708ull, 0x0102030405060708ll},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(decodePlain64(c.bytes.data()), c.plain);
    EXPECT_EQ(decodeSignMagnitude64(c.bytes.data()), c.signMagnitude);
  }
}

TEST(Format, EncodeSignMagnitude) {
  struct Case {
    int64_t value;
    Eight bytes;
  };
  // -INT64_MAX is the lowest value that survives the round trip, as its magnitude fills all 63
  // bits.
  const Case cases[] = {
      {-1, {1, 0, 0, 0, 0, 0, 0, 0x80}},
      {1, {1, 0, 0, 0, 0, 0, 0, 0}},
      {0, {0, 0, 0, 0, 0, 0, 0, 0}},
      {-INT64_MAX, {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}},
      {0x1234, {0x34, 0x12, 0, 0, 0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    Eight out{};
    encodeSignMagnitude64(c.value, out.data());
    EXPECT_EQ(out, c.bytes) << c.value;
    EXPECT_EQ(decodeSignMagnitude64(out.data()), c.value);
  }
}

// The entry walk reads payload lengths plain, while encodeEntryHeader writes them as
// sign-magnitude. They agree only because both codings give the same bytes for values from 0 to
// INT64_MAX.
TEST(Format, NonNegativeValuesReadAlikeBothWays) {
  for (int64_t value : {int64_t{0}, int64_t{88}, int64_t{1} << 40, INT64_MAX}) {
    Eight signMagnitude{}, plain{};
    encodeSignMagnitude64(value, signMagnitude.data());
    encodePlain64(static_cast<uint64_t>(value), plain.data());
    EXPECT_EQ(signMagnitude, plain);
  }
}

TEST(Format, EntryHeaderRoundTrip) {
  EntryHeader header;
  // The digests share no byte value and the numbers below all differ, so two swapped fields cannot
  // go unnoticed.
  for (int i = 0; i < 16; ++i) {
    header.oldDigest.bytes[i] = static_cast<uint8_t>(i);
    header.newDigest.bytes[i] = static_cast<uint8_t>(0xf0 + i);
  }
  header.oldSize = 1000;
  header.newSize = 2000;
  header.newTime = fileTimeFromUnixSeconds(1);
  header.controlLength = 40;
  header.differenceLength = 50;
  header.payloadLength = 130;
  uint8_t bytes[kEntryHeaderSize];
  encodeEntryHeader(header, bytes);
  EXPECT_TRUE(hasEntryMagic(bytes));
  EXPECT_EQ(decodePlain64(bytes + kNewTimeOffset), 116444736010000000ull);
  EXPECT_EQ(decodePlain64(bytes + kPayloadLengthOffset), 130u);
  EntryHeader back = decodeEntryHeader(bytes);
  EXPECT_EQ(back.oldDigest, header.oldDigest);
  EXPECT_EQ(back.newDigest, header.newDigest);
  EXPECT_EQ(back.oldSize, 1000);
  EXPECT_EQ(back.newSize, 2000);
  EXPECT_EQ(back.newTime, header.newTime);
  EXPECT_EQ(back.controlLength, 40);
  EXPECT_EQ(back.differenceLength, 50);
  EXPECT_EQ(back.payloadLength, 130);
}

TEST(Format, TupleRoundTripKeepsNegativeSeek) {
  ControlTuple tuple{7, 9, -123456789};
  uint8_t bytes[kControlTupleSize];
  encodeControlTuple(tuple, bytes);
  // Byte 23 is the top byte of the third integer, the seek. Its magnitude, 123456789, fits in the
  // lowest four bytes, so only the sign bit remains there.
  EXPECT_EQ(bytes[23], 0x80);
  EXPECT_EQ(decodeControlTuple(bytes), tuple);
}

TEST(Format, FileTimes) {
  EXPECT_EQ(fileTimeFromUnixSeconds(0), 116444736000000000ull);
  EXPECT_EQ(fileTimeFromUnixSeconds(1), 116444736010000000ull);
  EXPECT_EQ(unixSecondsFromFileTime(116444736000000000ull), 0);
  EXPECT_EQ(unixSecondsFromFileTime(116444736010000000ull), 1);
  EXPECT_EQ(unixSecondsFromFileTime(116444736019999999ull), 1);  // remainder dropped
  // One day before 1970 must come back negative, which takes the second branch of the conversion.
  EXPECT_EQ(unixSecondsFromFileTime(fileTimeFromUnixSeconds(-86400)), -86400);
  // Even the largest file time fits in signed seconds, because it is divided by ten million before
  // the cast.
  EXPECT_EQ(unixSecondsFromFileTime(UINT64_MAX), int64_t((UINT64_MAX - 116444736000000000ull) / 10000000));
}

}  // namespace
}  // namespace drevix
