#include "authoring/delta/gap_matches.h"

#include <gtest/gtest.h>

#include <vector>

#include "testing/test_util.h"

namespace drevix {
namespace {

using testing::Bytes;

// Open new bytes made of words the old content holds many times (each
// followed only so often, then left out of the scan) and of words it holds
// once, after all of those: every rare word's one place is still found,
// with its whole length, and the common words' matches are real.
TEST(GapMatches, RareWordsAfterManyCommonOnesAreFound) {
  const Bytes common = testing::randomBytes(4096, 33);  // thousands of words, each met 60 times
  Bytes old = testing::randomBytes(1'000'000, 32);
  for (size_t at = 0; at + common.size() < 600'000; at += 10'000) {
    std::copy(common.begin(), common.end(), old.begin() + static_cast<std::ptrdiff_t>(at));
  }
  // Rare stretches after every copy, far from one another.
  std::vector<size_t> rareAt;
  for (size_t at = 700'000; at + 400 < old.size(); at += 20'000) rareAt.push_back(at);

  Bytes fresh(common);
  std::vector<std::pair<int64_t, size_t>> expected;  // new position, old position
  for (size_t at : rareAt) {
    expected.emplace_back(static_cast<int64_t>(fresh.size()), at);
    fresh.insert(fresh.end(), old.begin() + static_cast<std::ptrdiff_t>(at),
                 old.begin() + static_cast<std::ptrdiff_t>(at + 300));
    fresh.insert(fresh.end(), common.begin(), common.begin() + 100);
  }
  ContentPair pair{old.data(), static_cast<int64_t>(old.size()), fresh.data(), static_cast<int64_t>(fresh.size())};
  GapMatches gaps;
  gaps.build(pair, {});  // every new byte open
  ASSERT_FALSE(gaps.empty());
  for (const auto& [i, at] : expected) {
    GapMatches::Match m = gaps.at(i);
    EXPECT_EQ(m.oldPosition, static_cast<int64_t>(at)) << i;
    EXPECT_EQ(m.length, 300) << i;
  }
  for (int64_t i = 0; i < pair.newSize; ++i) {
    GapMatches::Match m = gaps.at(i);
    if (m.length == 0) continue;
    ASSERT_GE(m.length, 8);
    ASSERT_LE(m.oldPosition + m.length, pair.oldSize);
    ASSERT_TRUE(std::equal(fresh.begin() + i, fresh.begin() + i + m.length, old.begin() + m.oldPosition)) << i;
  }
}

}  // namespace
}  // namespace drevix
