/*
 * Checks the cuts that shardSlice makes. Fixed cases write out the slices of all parts as text,
 * random lists test that the parts join without gaps and stay balanced, and the last test asks for
 * the largest count. The entries carry nothing but sizes, because the cut depends on nothing else.
 */
#include "authoring/tree/tree_shard.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace drevix {
namespace {

// Planned entries of these sizes (old and new alike).
std::vector<PlannedEntry> entriesOf(const std::vector<uint64_t>& sizes) {
  std::vector<PlannedEntry> entries;
  for (uint64_t size : sizes) {
    PlannedEntry entry;
    entry.from.size = size;
    entry.to.size = size;
    entries.push_back(entry);
  }
  return entries;
}

// Each part's slice, "begin-end" joined by spaces.
std::string slices(const std::vector<uint64_t>& sizes, uint64_t count) {
  std::vector<PlannedEntry> entries = entriesOf(sizes);
  std::string text;
  for (uint64_t index = 1; index <= count; ++index) {
    ShardSlice slice = shardSlice(entries, {index, count});
    text += (text.empty() ? "" : " ") + std::to_string(slice.begin) + "-" + std::to_string(slice.end);
  }
  return text;
}

struct SliceCase {
  const char* name;
  std::vector<uint64_t> sizes;
  uint64_t count;
  const char* slices;
};

// GoogleTest finds this by the argument's namespace and prints the case's name instead of the
// struct's raw bytes.
void PrintTo(const SliceCase& c, std::ostream* out) { *out << c.name; }

// For {1, 100, 1} in 4 parts, the weights are 2, 200 and 2, so the total is 408 half bytes and the
// middles lie at 2, 204 and 406. 4 * middle / 408 gives 0, 2 and 3: no entry falls in the second
// part, hence 1-1.
const SliceCase kSliceCases[] = {
    {"OnePartIsEverything", {5, 1, 9}, 1, "0-3"},
    {"EqualSizesSplitEvenly", {1, 1, 1, 1}, 2, "0-2 2-4"},
    {"EqualSizesInThree", {1, 1, 1, 1, 1, 1}, 3, "0-2 2-4 4-6"},
    {"ALargeEntryIsAPartOfItsOwn", {1, 1, 10, 1, 1}, 3, "0-2 2-3 3-5"},
    {"ALargeEntryCanLeaveAPartEmpty", {1, 100, 1}, 4, "0-1 1-1 1-2 2-3"},
    {"MorePartsThanEntries", {3, 3}, 5, "0-0 0-1 1-1 1-2 2-2"},
    {"NoEntries", {}, 3, "0-0 0-0 0-0"},
    {"HugeSizesDoNotOverflow", {UINT64_MAX, UINT64_MAX, UINT64_MAX, UINT64_MAX}, 2, "0-2 2-4"},
};

class ShardSliceTest : public ::testing::TestWithParam<SliceCase> {};

TEST_P(ShardSliceTest, CutsAsExpected) {
  const SliceCase& c = GetParam();
  EXPECT_EQ(slices(c.sizes, c.count), c.slices);
}

// The names become part of the test names, so they must be unique and hold no spaces.
INSTANTIATE_TEST_SUITE_P(Cases, ShardSliceTest, ::testing::ValuesIn(kSliceCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Whatever the sizes and the number of parts, the parts follow each other
// and together hold every entry once, in order; no part holds much more
// than its share plus one entry.
TEST(ShardSlice, PartsAreContiguousAndCoverEverything) {
  std::mt19937_64 random(7);
  for (int round = 0; round < 200; ++round) {
    std::vector<uint64_t> sizes(random() % 40);
    uint64_t total = 0, largest = 0;
    for (uint64_t& size : sizes) {
      size = 1 + random() % (round % 2 ? 1000 : 1000000);
      total += 2 * size;
      largest = std::max(largest, 2 * size);
    }
    std::vector<PlannedEntry> entries = entriesOf(sizes);
    uint64_t count = 1 + random() % 12;
    size_t next = 0;
    for (uint64_t index = 1; index <= count; ++index) {
      ShardSlice slice = shardSlice(entries, {index, count});
      ASSERT_EQ(slice.begin, next) << round << " part " << index << " of " << count;
      ASSERT_LE(slice.begin, slice.end);
      uint64_t bytes = 0;
      for (size_t i = slice.begin; i < slice.end; ++i) bytes += 2 * sizes[i];
      // The middles of a part's entries lie within one share, so only the outer halves of its
      // first and last entry can stick out, together at most `largest`. The 1 makes up for the
      // division rounding down.
      EXPECT_LE(bytes, total / count + largest + 1) << round << " part " << index << " of " << count;
      next = slice.end;
    }
    EXPECT_EQ(next, sizes.size()) << round;
  }
}

TEST(ShardSlice, TheLargestCountIsServed) {
  std::vector<PlannedEntry> entries = entriesOf({1, 2, 3});
  // Both outer parts are empty here: the middles are 2, 10 and 18 of 24, far from either end when
  // cut this finely.
  ShardSlice last = shardSlice(entries, {kMaxShards, kMaxShards});
  EXPECT_EQ(last.end, 3u);
  EXPECT_EQ(shardSlice(entries, {1, kMaxShards}).begin, 0u);
}

}  // namespace
}  // namespace drevix
