/*
 * Checks the suffix array against brute force: sorting suffix positions by direct comparison, and
 * trying a pattern at every text position. Each check builds an array over a text, requires an
 * empty error detail, and only then queries it, keeping the text alive meanwhile. Order, match
 * length, position and rank are compared on small texts, with both automatic and forced wide
 * ranks. On a text too large for brute force, a lookup without a minimum length serves as the
 * reference for lookups that have one. Seeds are fixed, so a failure repeats.
 */
#include "authoring/delta/suffix_array.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "testing/test_util.h"

namespace drevix {
namespace {

using testing::Bytes;
using testing::bytesOf;

constexpr SuffixArray::Width kWidths[] = {SuffixArray::Width::kAuto, SuffixArray::Width::kWide};

// Text positions in suffix order, the slow and obvious way.
std::vector<size_t> naiveOrder(const Bytes& text) {
  std::vector<size_t> order(text.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  // A suffix that is a prefix of another sorts first, so "banana" gives 5, 3, 1, 0, 4, 2. No two
  // suffixes are equal, so the order is unique.
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    return std::lexicographical_compare(text.begin() + static_cast<std::ptrdiff_t>(a), text.end(),
                                        text.begin() + static_cast<std::ptrdiff_t>(b), text.end());
  });
  return order;
}

// Quadratic at worst, so only for small texts. Returns 0 when either input is empty.
size_t naiveLongest(const Bytes& text, const Bytes& pattern) {
  size_t best = 0;
  for (size_t p = 0; p < text.size(); ++p) {
    size_t k = 0;
    while (p + k < text.size() && k < pattern.size() && text[p + k] == pattern[k]) ++k;
    best = std::max(best, k);
  }
  return best;
}

// Random bytes from a small alphabet, so that long repeats are common.
Bytes smallAlphabet(size_t size, int letters, uint32_t seed) {
  std::mt19937 random(seed);
  Bytes bytes(size);
  for (uint8_t& b : bytes) b = static_cast<uint8_t>('a' + random() % static_cast<uint32_t>(letters));
  return bytes;
}

TEST(SuffixArray, SortsLikeTheObviousWay) {
  const Bytes texts[] = {
      {},
      bytesOf("a"),
      bytesOf("banana"),
      bytesOf("abracadabra"),
      bytesOf("aaaaaaaaaaaaaaaa"),
      Bytes{0, 255, 0, 255, 0, 0, 1},
      smallAlphabet(500, 2, 1),
      smallAlphabet(700, 4, 2),
      testing::randomBytes(600, 3),
  };
  for (SuffixArray::Width width : kWidths) {
    for (const Bytes& text : texts) {
      SuffixArray sa;
      ASSERT_EQ(sa.build(text.data(), text.size(), width).detail(), "");
      // Must hold before the loop below, which asks for each rank under text.size().
      ASSERT_EQ(sa.size(), text.size());
      std::vector<size_t> expected = naiveOrder(text);
      for (size_t rank = 0; rank < text.size(); ++rank) ASSERT_EQ(sa.at(rank), expected[rank]) << rank;
    }
  }
}

TEST(SuffixArray, LongestMatchIsTheLongestAnywhere) {
  const struct {
    Bytes text;
    int letters;
  } cases[] = {
      {smallAlphabet(2000, 2, 10), 2},
      {smallAlphabet(3000, 3, 11), 3},
      {smallAlphabet(1000, 26, 12), 26},
      {Bytes(1000, 'a'), 1},
  };
  for (SuffixArray::Width width : kWidths) {
    for (const auto& c : cases) {
      SuffixArray sa;
      ASSERT_EQ(sa.build(c.text.data(), c.text.size(), width).detail(), "");
      for (uint32_t seed = 0; seed < 60; ++seed) {
        // Lengths run from 1 to 40. The one additional letter never occurs in the text, so many
        // matches break off inside the pattern.
        Bytes pattern = smallAlphabet(1 + seed * 7 % 40, c.letters + 1, 100 + seed);
        // Half of the patterns start with a piece of the text.
        if (seed % 2 == 0) {
          size_t from = seed * 31 % c.text.size();
          // Stops at the end of the text: with 1000 bytes and seed 32, `from` is 992 and the
          // pattern has 25 bytes, so 8 are copied and 17 stay random.
          size_t n = std::min<size_t>(pattern.size(), c.text.size() - from);
          std::copy_n(c.text.begin() + static_cast<std::ptrdiff_t>(from), n, pattern.begin());
        }
        TextMatch match = sa.longestMatch(pattern.data(), pattern.size());
        // Only the length is compared, as equally long matches may occur at several positions.
        ASSERT_EQ(match.length, naiveLongest(c.text, pattern)) << seed;
        // Keeps the comparison below within the text.
        ASSERT_LE(match.position + match.length, c.text.size());
        EXPECT_TRUE(std::equal(pattern.begin(), pattern.begin() + static_cast<std::ptrdiff_t>(match.length),
                               c.text.begin() + static_cast<std::ptrdiff_t>(match.position)));
        if (match.length > 0) {
          EXPECT_EQ(sa.at(match.rank), match.position);
        }
      }
    }
  }
}

// A caller that wants matches of some length may be told "none" for shorter
// ones, never for one that long. Texts this large keep a filter of the
// three-byte strings they hold, which tells most short ones at once.
TEST(SuffixArray, MatchesTooShortMayBeToldAsNone) {
  Bytes text = smallAlphabet(9 << 20, 40, 20);
  // Shared by both widths, so the second one draws other pieces and lengths.
  std::mt19937 random(21);
  for (SuffixArray::Width width : kWidths) {
    SuffixArray sa;
    ASSERT_EQ(sa.build(text.data(), text.size(), width).detail(), "");
    size_t toldNone = 0;
    for (int k = 0; k < 3000; ++k) {
      Bytes pattern;
      switch (k % 3) {
        case 0:  // bytes the text never holds three of in a row, mostly
          pattern = testing::randomBytes(12, static_cast<uint32_t>(k));
          break;
        case 1: {  // a piece of the text
          // Leaves room for the longest piece, 64 bytes.
          size_t from = random() % (text.size() - 64);
          pattern.assign(text.begin() + static_cast<std::ptrdiff_t>(from),
                         text.begin() + static_cast<std::ptrdiff_t>(from + 1 + random() % 64));
          break;
        }
        default:  // the text's letters and one it lacks
          pattern = smallAlphabet(1 + random() % 12, 41, static_cast<uint32_t>(k));
          break;
      }
      TextMatch whole = sa.longestMatch(pattern.data(), pattern.size());
      for (size_t wanted : {size_t{0}, size_t{3}, size_t{6}}) {
        TextMatch told = sa.longestMatch(pattern.data(), pattern.size(), wanted);
        // A whole match of 2 with 6 wanted may come back as 0 or as exactly that match, but not as
        // length 1. With 0 wanted the results must agree.
        if (whole.length >= wanted || told.length != 0) {
          ASSERT_EQ(told.length, whole.length) << k << " " << wanted;
          ASSERT_EQ(told.position, whole.position) << k << " " << wanted;
          ASSERT_EQ(told.rank, whole.rank) << k << " " << wanted;
        } else {
          // Also counts patterns of which no byte matched.
          ++toldNone;
        }
      }
    }
    EXPECT_GT(toldNone, 500u);
  }
}

TEST(SuffixArray, NothingToMatch) {
  SuffixArray empty;
  ASSERT_EQ(empty.build(nullptr, 0).detail(), "");
  Bytes pattern = bytesOf("abc");
  EXPECT_EQ(empty.longestMatch(pattern.data(), pattern.size()).length, 0u);

  Bytes text = bytesOf("xyz");
  SuffixArray sa;
  ASSERT_EQ(sa.build(text.data(), text.size()).detail(), "");
  EXPECT_EQ(sa.longestMatch(pattern.data(), pattern.size()).length, 0u);
  EXPECT_EQ(sa.longestMatch(pattern.data(), 0).length, 0u);
}

}  // namespace
}  // namespace drevix
