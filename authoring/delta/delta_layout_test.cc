#include "authoring/delta/delta_layout.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "format/stream_codec.h"
#include "testing/test_util.h"

namespace drevix {
namespace {

using testing::Bytes;
using testing::bytesOf;

// Paths whose add runs face positions outside the old content, as paths
// may where new bytes past the old end equal what the applier would add
// there (nothing): such bytes must go to the extra bytes instead.
TEST(DeltaLayout, AddRunsKeepToTheOldContent) {
  const Bytes oldContent = bytesOf("abcdefgh");
  constexpr auto kUpper = static_cast<uint8_t>('A' - 'a');  // an upper-case letter less its lower-case one
  struct Case {
    const char* name;
    std::string newContent;
    std::vector<drevix::Run> runs;
    std::vector<ControlTuple> tuples;
    Bytes difference;
    std::string extra;
  };
  const Case cases[] = {
      {"past the old end", "cdEfghXY", {{0, 8, true, 2}}, {{0, 0, 2}, {6, 2, 0}}, {0, 0, kUpper, 0, 0, 0}, "XY"},
      {"before the old start", "XYabcdef", {{0, 8, true, -2}}, {{0, 2, 0}, {6, 0, 0}}, Bytes(6, 0), "XY"},
      {"both, around an extra run",
       "gH12345ab",
       {{0, 4, true, 6}, {4, 1, false, 0}, {5, 4, true, -7}},
       {{0, 0, 6}, {2, 5, -8}, {2, 0, 0}},
       {0, kUpper, 0, 0},
       "12345"},
      {"wholly past the old end",
       "abcdefghXY",
       {{0, 8, true, 0}, {8, 2, true, 0}},
       {{8, 2, 0}},
       Bytes(8, 0),
       "XY"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes newContent = bytesOf(c.newContent);
    ContentPair pair{oldContent.data(), static_cast<int64_t>(oldContent.size()), newContent.data(),
                     static_cast<int64_t>(newContent.size())};
    Delta delta = deltaOf(pair, c.runs);
    EXPECT_EQ(delta.tuples, c.tuples);
    EXPECT_EQ(delta.difference, c.difference);
    EXPECT_EQ(delta.extra, bytesOf(c.extra));
    EXPECT_EQ(addRunOutsideOld(delta.tuples, pair.oldSize), "");
    // Small deltas are sized along the cut path: it must be laid out alike.
    Delta cut = deltaOf(pair, insideOld(pair, c.runs));
    EXPECT_EQ(cut.tuples, delta.tuples);
    EXPECT_EQ(cut.extra, delta.extra);
  }
}

// The difference stream made a piece at a time must be the stream of the
// whole: add runs shorter and longer than a piece, ending on and across
// piece boundaries, cut at the old content's ends, with extra runs between.
TEST(DeltaLayout, DifferencesCompressedInPiecesAreTheWholeStream) {
  constexpr int64_t kPiece = 64 << 10;
  const Bytes oldContent = testing::randomBytes(300000, 7);
  Bytes newContent(oldContent.begin() + 1000, oldContent.end());
  for (size_t i = 0; i < newContent.size(); i += 997) newContent[i] ^= 0x5a;  // some differences other than 0
  ContentPair pair{oldContent.data(), static_cast<int64_t>(oldContent.size()), newContent.data(),
                   static_cast<int64_t>(newContent.size())};
  const std::vector<std::vector<drevix::Run>> paths = {
      {},
      {{0, pair.newSize, true, 1000}},
      {{0, pair.newSize, false, 0}},
      {{0, kPiece, true, 1000}, {kPiece, kPiece, true, 1000 + 3}, {2 * kPiece, pair.newSize - 2 * kPiece, true, 0}},
      {{0, kPiece - 1, true, 1000},
       {kPiece - 1, 2, false, 0},
       {kPiece + 1, 5, true, -kPiece - 3},
       {kPiece + 6, pair.newSize - kPiece - 6, true, 2000}},
      {{0, 10, true, -5}, {10, 3 * kPiece, true, 1000}, {10 + 3 * kPiece, pair.newSize - 10 - 3 * kPiece, true, 999}},
  };
  for (size_t k = 0; k < paths.size(); ++k) {
    SCOPED_TRACE(k);
    Delta whole = deltaOf(pair, paths[k]);
    Bytes expected;
    ASSERT_TRUE(compressStream(StreamCodec::kBzip2, whole.difference.data(), whole.difference.size(), expected).ok());
    Bytes made;
    ASSERT_EQ(compressDifferences(pair, paths[k], made).detail(), "");
    EXPECT_EQ(made, expected);
    EXPECT_EQ(payloadSize(pair, paths[k]), payloadSize(whole));
  }
}

// A size asked against a ceiling is exact up to it, and above it once the
// streams compressed so far pass it, whichever stream that is.
TEST(DeltaLayout, SizesStopOnceAboveTheCeiling) {
  const Bytes oldContent = testing::randomBytes(50000, 9);
  Bytes newContent = oldContent;
  for (size_t i = 0; i < newContent.size(); i += 101) newContent[i] ^= 0x11;
  Bytes fresh = testing::randomBytes(20000, 10);
  newContent.insert(newContent.begin() + 25000, fresh.begin(), fresh.end());
  ContentPair pair{oldContent.data(), static_cast<int64_t>(oldContent.size()), newContent.data(),
                   static_cast<int64_t>(newContent.size())};
  const std::vector<drevix::Run> path = {{0, 25000, true, 0},
                                         {25000, 20000, false, 0},
                                         {45000, pair.newSize - 45000, true, -20000}};
  Delta whole = deltaOf(pair, path);
  size_t exact = payloadSize(whole);
  ASSERT_GT(exact, 0u);
  ASSERT_EQ(payloadSize(pair, path), exact);
  for (size_t ceiling : {SIZE_MAX, exact + 1, exact, exact - 1, exact / 2, size_t{100}, size_t{0}}) {
    SCOPED_TRACE(ceiling);
    for (size_t size : {payloadSize(whole, ceiling), payloadSize(pair, path, ceiling)}) {
      if (ceiling >= exact) {
        EXPECT_EQ(size, exact);
      } else {
        EXPECT_GT(size, ceiling);
        EXPECT_LE(size, exact);
      }
    }
  }
}

}  // namespace
}  // namespace drevix
