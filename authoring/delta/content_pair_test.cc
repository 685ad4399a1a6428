#include "authoring/delta/content_pair.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "testing/test_util.h"

namespace drevix {
namespace {

using testing::Bytes;

// Old and new sharing some bytes on several diagonals, and zeros, which are
// also what new bytes facing nothing are compared with.
struct Pair {
  Bytes oldBytes;
  Bytes newBytes;
  ContentPair view() const {
    return {oldBytes.data(), static_cast<int64_t>(oldBytes.size()), newBytes.data(),
            static_cast<int64_t>(newBytes.size())};
  }
};

Pair samplePair() {
  Pair p{testing::randomBytes(300, 1), testing::randomBytes(280, 2)};
  for (size_t i = 0; i < 280; i += 3) p.newBytes[i] = p.oldBytes[i + 7];  // diagonal 7
  for (size_t i = 1; i < 100; i += 5) p.newBytes[i] = 0;
  std::fill(p.oldBytes.begin() + 50, p.oldBytes.begin() + 90, 0);
  return p;
}

TEST(ContentPair, CountSameAgreesWithBytewise) {
  Pair p = samplePair();
  ContentPair pair = p.view();
  // Diagonals inside, across either end of and wholly outside the old content.
  for (int64_t diagonal : {int64_t{0}, int64_t{7}, int64_t{-5}, int64_t{-290}, int64_t{25}, int64_t{299},
                           int64_t{400}, int64_t{-1000}}) {
    for (int64_t from = 0; from < pair.newSize; from += 13) {
      for (int64_t length : {0, 1, 7, 8, 9, 16, 64, 100}) {
        int64_t to = std::min(pair.newSize, from + length);
        int64_t expected = 0;
        for (int64_t i = from; i < to; ++i) expected += pair.same(i, diagonal);
        ASSERT_EQ(countSame(pair, from, to, diagonal), expected) << diagonal << " " << from << " " << to;
      }
    }
  }
}

// Long enough that counters summed a block at a time would overflow if a
// block were too long.
TEST(ContentPair, CountSameOverLongRanges) {
  Pair p{testing::randomBytes(12000, 4), {}};
  p.newBytes.assign(p.oldBytes.begin() + 3, p.oldBytes.end());  // diagonal 3 throughout
  for (size_t i = 0; i < p.newBytes.size(); i += 7) p.newBytes[i] ^= 0x40;
  ContentPair pair = p.view();
  for (int64_t length : {int64_t{4079}, int64_t{4080}, int64_t{4081}, int64_t{4096}, int64_t{8161}, pair.newSize}) {
    for (int64_t from : {int64_t{0}, int64_t{5}}) {
      int64_t to = std::min(pair.newSize, from + length);
      for (int64_t diagonal : {int64_t{3}, int64_t{-2}}) {
        int64_t expected = 0;
        for (int64_t i = from; i < to; ++i) expected += pair.same(i, diagonal);
        ASSERT_EQ(countSame(pair, from, to, diagonal), expected) << from << " " << to << " " << diagonal;
      }
    }
  }
}

TEST(ContentPair, SameRunStopsAtTheFirstDifference) {
  Pair p;
  p.oldBytes = testing::randomBytes(200, 3);
  p.newBytes.assign(p.oldBytes.begin() + 20, p.oldBytes.end());  // diagonal 20 throughout
  p.newBytes.insert(p.newBytes.end(), 30, 0);                     // then zeros past the old end
  p.newBytes.push_back(9);
  p.newBytes[100] ^= 1;
  ContentPair pair = p.view();
  struct Case {
    int64_t i, diagonal, limit, expected;
  };
  const Case cases[] = {
      {0, 20, 1000, 100},     // up to the changed byte
      {0, 20, 50, 50},        // bounded by the limit
      {101, 20, 1000, 109},   // over the old end, zeros still match, then the 9 does not
      {185, 20, 1000, 25},    // starting past the old end
      {0, -1000, 1000, 0},    // facing nothing, new byte not zero
      {181, -1000, 1000, 29}, // facing nothing, zeros
      {3, 20, 0, 0},
  };
  for (const Case& c : cases) {
    int64_t expected = 0;
    while (expected < c.limit && c.i + expected < pair.newSize && pair.same(c.i + expected, c.diagonal)) ++expected;
    ASSERT_EQ(expected, c.expected) << "case table is wrong at " << c.i;
    EXPECT_EQ(sameRun(pair, c.i, c.diagonal, c.limit), c.expected) << c.i << " " << c.diagonal;
  }
}

TEST(ContentPair, DifferenceIsWhatTheApplierAdds) {
  Pair p{{10, 20, 30}, {15, 20, 1, 7}};
  ContentPair pair = p.view();
  EXPECT_EQ(pair.difference(0, 0), 5);
  EXPECT_EQ(pair.difference(1, 0), 0);
  EXPECT_EQ(pair.difference(2, 0), static_cast<uint8_t>(1 - 30));
  EXPECT_EQ(pair.difference(3, 0), 7);    // past the old end: the byte itself
  EXPECT_EQ(pair.difference(0, -1), 15);  // before the old start
}

}  // namespace
}  // namespace drevix
