/*
 * Checks findStretches on contents joined, cut and altered so that the right stretches can be
 * worked out by hand. Each test wraps two byte vectors with pairOf and passes the result through
 * expectSound, which holds whatever the content. Where the content leaves one answer, stretches or
 * their diagonals are then compared exactly; for repetitive content a minimum coverage is checked
 * instead.
 */
#include "authoring/delta/stretch_finder.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "testing/test_util.h"

namespace drevix {
namespace {

using testing::Bytes;

using testing::join;

// The mask is not zero, so a listed byte really differs; listing a position twice would restore
// it.
Bytes changed(Bytes bytes, std::vector<size_t> at) {
  for (size_t i : at) bytes[i] ^= 0x5a;
  return bytes;
}

// The pair points into both vectors, so they must outlive it and not be resized meanwhile.
ContentPair pairOf(const Bytes& oldContent, const Bytes& newContent) {
  return {oldContent.data(), static_cast<int64_t>(oldContent.size()), newContent.data(),
          static_cast<int64_t>(newContent.size())};
}

// What every result must be, whatever the content: in order, apart, inside
// both contents, long enough and truly equal.
void expectSound(const ContentPair& pair, const std::vector<Stretch>& stretches) {
  int64_t end = 0;
  for (const Stretch& s : stretches) {
    EXPECT_GE(s.start, end);
    EXPECT_GE(s.length, kMinStretch);
    // Bounds are asserted before the memcmp, which could otherwise read outside the contents; a
    // failure leaves this function only, and the calling test goes on.
    ASSERT_GE(s.start + s.diagonal, 0);
    ASSERT_LE(s.start + s.length, pair.newSize);
    ASSERT_LE(s.start + s.diagonal + s.length, pair.oldSize);
    EXPECT_EQ(std::memcmp(pair.newData + s.start, pair.oldData + s.start + s.diagonal, static_cast<size_t>(s.length)),
              0);
    end = s.start + s.length;
  }
}

struct Expected {
  int64_t start, length, diagonal;
};

// A diagonal is old offset minus new: after the swap, b moves from old 5000 to new 0, giving 5000,
// and a from 0 to 3000, giving -3000. Changed byte 2500 belongs to no stretch; the next reaches
// back to 2501 and keeps 5000 - 2501 = 2499 bytes.
TEST(StretchFinder, FindsWhatCameThroughWhole) {
  const Bytes a = testing::randomBytes(5000, 1), b = testing::randomBytes(3000, 2), c = testing::randomBytes(700, 3);
  const Bytes noise = testing::randomBytes(40, 4);
  struct Case {
    const char* name;
    Bytes oldContent, newContent;
    std::vector<Expected> expected;
  } cases[] = {
      {"identical", a, a, {{0, 5000, 0}}},
      {"blocks swapped", join({a, b}), join({b, a}), {{0, 3000, 5000}, {3000, 5000, -3000}}},
      {"one byte changed", a, changed(a, {2500}), {{0, 2500, 0}, {2501, 2499, 0}}},
      {"inserted noise", join({a, b}), join({a, noise, b}), {{0, 5000, 0}, {5040, 3000, -40}}},
      {"unrelated", a, b, {}},
      {"too short to settle", join({a, c}), join({noise, Bytes(c.begin(), c.begin() + 200), noise}), {}},
      {"smaller than a block", Bytes(a.begin(), a.begin() + 100), Bytes(a.begin(), a.begin() + 100), {}},
      {"old smaller than a block", Bytes(a.begin(), a.begin() + 100), a, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ContentPair pair = pairOf(c.oldContent, c.newContent);
    std::vector<Stretch> stretches = findStretches(pair);
    expectSound(pair, stretches);
    // The loop below indexes both lists by k, so unequal sizes must stop the test here.
    ASSERT_EQ(stretches.size(), c.expected.size());
    for (size_t k = 0; k < stretches.size(); ++k) {
      EXPECT_EQ(stretches[k].start, c.expected[k].start) << k;
      EXPECT_EQ(stretches[k].length, c.expected[k].length) << k;
      EXPECT_EQ(stretches[k].diagonal, c.expected[k].diagonal) << k;
    }
  }
}

// Two copies of the same code in the old content: once the new content has
// taken up one, edits must not make it jump to the other, whose blocks the
// index happens to hold.
TEST(StretchFinder, StaysWithTheCopyItTookUp) {
  // The second copy starts at old 22000 and new 1000, hence diagonal 21000; four changed bytes cut
  // the new content into five stretches.
  const Bytes code = testing::randomBytes(20000, 5);
  const Bytes first = testing::randomBytes(1000, 6), second = testing::randomBytes(1000, 7);
  Bytes oldContent = join({first, code, second, code});
  Bytes newContent = changed(join({second, code}), {3000, 7000, 11000, 15000});
  ContentPair pair = pairOf(oldContent, newContent);
  std::vector<Stretch> stretches = findStretches(pair);
  expectSound(pair, stretches);
  ASSERT_EQ(stretches.size(), 5u);
  for (const Stretch& s : stretches) EXPECT_EQ(s.diagonal, 21000);
}

TEST(StretchFinder, SoundOnRepetitiveContent) {
  Bytes zeros(10000, 0);
  Bytes pattern;
  for (int k = 0; k < 3000; ++k) pattern.push_back(static_cast<uint8_t>("abcabd"[k % 6]));
  const Bytes mixed = join({pattern, zeros, testing::randomBytes(2000, 8), pattern});
  const std::pair<Bytes, Bytes> pairs[] = {
      {zeros, join({zeros, zeros})},
      {mixed, changed(mixed, {100, 5000, 13000})},
      {join({mixed, mixed}), join({Bytes(mixed.begin() + 7, mixed.end()), zeros})},
  };
  for (const auto& [oldContent, newContent] : pairs) {
    ContentPair pair = pairOf(oldContent, newContent);
    std::vector<Stretch> stretches = findStretches(pair);
    expectSound(pair, stretches);
    // Stretches may share old bytes: in the first pair 10000 old zeros must cover over half of
    // 20000 new ones, more than one stretch can.
    int64_t covered = 0;
    for (const Stretch& s : stretches) covered += s.length;
    EXPECT_GT(covered, pair.newSize / 2);
  }
}

}  // namespace
}  // namespace drevix
