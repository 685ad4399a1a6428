#include "authoring/delta/old_index.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "testing/test_util.h"

namespace drevix {
namespace {

using testing::Bytes;

using testing::join;

Bytes slice(const Bytes& bytes, size_t from, size_t to) { return Bytes(bytes.begin() + from, bytes.begin() + to); }

struct Built {
  Bytes oldContent, newContent;
  ContentPair pair;
  std::vector<Stretch> stretches;
  OldIndex index;
};

// Stretches found as the matcher finds them; the index keeps only a small
// part of the old content when they settle most of it.
void build(Built& b) {
  b.pair = {b.oldContent.data(), static_cast<int64_t>(b.oldContent.size()), b.newContent.data(),
            static_cast<int64_t>(b.newContent.size())};
  b.stretches = findStretches(b.pair);
  ASSERT_EQ(b.index.build(b.pair, b.stretches).detail(), "");
}

// New bytes outside every stretch, in order.
std::vector<int64_t> openPositions(const Built& b) {
  std::vector<int64_t> open;
  int64_t from = 0;
  for (const Stretch& s : b.stretches) {
    for (int64_t i = from; i < s.start; ++i) open.push_back(i);
    from = s.start + s.length;
  }
  for (int64_t i = from; i < b.pair.newSize; ++i) open.push_back(i);
  return open;
}

// A phrase new in this place but found deep inside old content that long
// stretches settled: the index no longer sorts those bytes, yet the lookup
// must still find it there.
TEST(OldIndex, FindsOpenBytesInsideSettledOldContent) {
  Bytes old = testing::randomBytes(50000, 1);
  const Bytes phrase = slice(old, 30000, 30040);
  Built b;
  b.oldContent = old;
  b.newContent = join({slice(old, 0, 10000), phrase, slice(old, 10000, 50000)});
  build(b);
  ASSERT_EQ(b.stretches.size(), 2u);
  EXPECT_LT(b.index.size(), 1000u);  // the settled old content was left out
  OldIndex::Match match = b.index.longestMatch(10000);
  EXPECT_EQ(match.position, 30000u);
  EXPECT_GE(match.length, 40u);
}

// Wherever it looks up, what it reports is an old position whose bytes
// begin as the new bytes do: the kept pieces map back to where they came from.
TEST(OldIndex, ReportsOldPositionsOfWhatItKeeps) {
  const Bytes old = testing::randomBytes(80000, 2);
  Bytes edited = join({slice(old, 0, 20000), testing::randomBytes(300, 3), slice(old, 20000, 50000),
                       slice(old, 60010, 60300), slice(old, 50000, 80000)});
  for (size_t k = 0; k < edited.size(); k += 997) edited[k] ^= 1;  // a changed byte now and then
  Built b;
  b.oldContent = old;
  b.newContent = edited;
  build(b);
  ASSERT_LT(b.index.size(), old.size());
  int found = 0;
  for (int64_t i : openPositions(b)) {
    OldIndex::Match match = b.index.longestMatch(i);
    if (match.length == 0) continue;
    ++found;
    ASSERT_LT(match.position, old.size());
    EXPECT_EQ(old[match.position], b.newContent[static_cast<size_t>(i)]) << i;
  }
  EXPECT_GT(found, 100);
}

// A new release that takes a small part of a large old content: the rest of
// it is not sorted at all, yet what the new content takes from it is found.
TEST(OldIndex, LeavesOutLongOldContentNoStretchTookWhenFewBytesAreOpen) {
  const Bytes far = testing::randomBytes(3 << 20, 6), near = testing::randomBytes(200000, 7);
  Built b;
  b.oldContent = join({far, near});
  b.newContent = join({slice(near, 0, 100000), slice(far, 2000000, 2000040), slice(near, 100000, 200000)});
  build(b);
  EXPECT_LT(b.index.size(), 10000u);
  OldIndex::Match match = b.index.longestMatch(100000);
  EXPECT_EQ(match.position, 2000000u);
  EXPECT_GE(match.length, 40u);
}

TEST(OldIndex, SortsEverythingWhenLittleIsSettled) {
  Built b;
  b.oldContent = testing::randomBytes(30000, 4);
  b.newContent = join({testing::randomBytes(20000, 5), slice(b.oldContent, 0, 1000)});
  build(b);
  EXPECT_EQ(b.index.size(), b.oldContent.size());
  OldIndex::Match match = b.index.longestMatch(20000);
  EXPECT_EQ(match.position, 0u);
  EXPECT_EQ(match.length, 1000u);
  EXPECT_TRUE(match.ranked);
}

}  // namespace
}  // namespace drevix
