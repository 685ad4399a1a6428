#include "authoring/delta/match_length.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include "testing/test_util.h"

namespace drevix {
namespace {

size_t bytewise(const uint8_t* a, const uint8_t* b, size_t limit) {
  size_t k = 0;
  while (k < limit && a[k] == b[k]) ++k;
  return k;
}

size_t bytewiseBackward(const uint8_t* aEnd, const uint8_t* bEnd, size_t limit) {
  size_t k = 0;
  while (k < limit && *(aEnd - 1 - k) == *(bEnd - 1 - k)) ++k;
  return k;
}

// Exactly sized heap copies, so that the sanitizers catch a load past
// either end.
std::unique_ptr<uint8_t[]> copyOf(const testing::Bytes& bytes) {
  auto copy = std::make_unique<uint8_t[]>(bytes.size());
  std::copy(bytes.begin(), bytes.end(), copy.get());
  return copy;
}

// Two buffers equal but for a few bytes near where words begin and end,
// compared from every offset of the first 17, with every limit up to the end.
TEST(MatchLength, AgreesWithBytewiseAtEveryOffsetAndEnd) {
  constexpr size_t kSize = 64;
  testing::Bytes first = testing::randomBytes(kSize, 3);
  for (size_t difference : {size_t{0}, size_t{1}, size_t{7}, size_t{8}, size_t{9}, size_t{15}, size_t{16}, size_t{31},
                            size_t{40}, size_t{63}, kSize}) {
    testing::Bytes second = first;
    if (difference < kSize) second[difference] ^= 0x20;
    auto a = copyOf(first);
    auto b = copyOf(second);
    for (size_t from = 0; from <= 17; ++from) {
      for (size_t limit = 0; from + limit <= kSize; ++limit) {
        ASSERT_EQ(matchLength(a.get() + from, b.get() + from, limit), bytewise(a.get() + from, b.get() + from, limit))
            << difference << " " << from << " " << limit;
        const uint8_t* aEnd = a.get() + kSize - from;
        const uint8_t* bEnd = b.get() + kSize - from;
        if (limit <= kSize - from) {
          ASSERT_EQ(matchLengthBackward(aEnd, bEnd, limit), bytewiseBackward(aEnd, bEnd, limit))
              << difference << " " << from << " " << limit;
        }
      }
    }
  }
}

// The two places need not be aligned alike, and every bit of a byte counts.
TEST(MatchLength, FindsTheFirstDifferentBitAcrossMisalignedPlaces) {
  constexpr size_t kSize = 40;
  testing::Bytes base = testing::randomBytes(kSize + 8, 4);
  for (size_t shift = 1; shift < 8; ++shift) {
    testing::Bytes other(base.begin() + static_cast<ptrdiff_t>(shift), base.end());
    other.resize(kSize);
    for (size_t at = 0; at < kSize; ++at) {
      for (int bit = 0; bit < 8; bit += 7) {
        testing::Bytes changed = other;
        changed[at] ^= static_cast<uint8_t>(1u << bit);
        auto a = copyOf(base);
        auto b = copyOf(changed);
        EXPECT_EQ(matchLength(a.get() + shift, b.get(), kSize), at);
        EXPECT_EQ(matchLengthBackward(a.get() + shift + kSize, b.get() + kSize, kSize), kSize - 1 - at);
      }
    }
  }
}

TEST(MatchLength, WholeLimitWhenAllEqual) {
  testing::Bytes same = testing::randomBytes(100, 5);
  auto a = copyOf(same);
  auto b = copyOf(same);
  EXPECT_EQ(matchLength(a.get(), b.get(), 100), 100u);
  EXPECT_EQ(matchLengthBackward(a.get() + 100, b.get() + 100, 100), 100u);
  EXPECT_EQ(matchLength(a.get(), b.get(), 0), 0u);
  EXPECT_EQ(matchLengthBackward(a.get(), b.get(), 0), 0u);
}

}  // namespace
}  // namespace drevix
