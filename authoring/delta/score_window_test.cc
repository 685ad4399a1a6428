#include "authoring/delta/score_window.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "testing/test_util.h"

namespace drevix {
namespace {

using testing::Bytes;

// Contents of few byte values, so that windows agree in part and the
// leading run ends anywhere; zeros too, which count as equal past either
// end of the old content.
Bytes fewValues(size_t size, uint64_t seed) {
  std::mt19937_64 random(seed);
  Bytes out(size);
  for (uint8_t& b : out) b = static_cast<uint8_t>(random() % 3);
  return out;
}

// The window's scores must be the plain counters' at every new position
// (windows cut by the new content's end included) and on diagonals whose
// old bytes lie inside, across either end of, or wholly outside the old
// content.
TEST(ScoreWindow, ScoresAsThePlainCounters) {
  const Bytes oldContent = fewValues(700, 1);
  Bytes newContent = fewValues(500, 2);
  // Long agreement with the old content too, for full windows and leading runs.
  std::copy(oldContent.begin() + 100, oldContent.begin() + 300, newContent.begin() + 150);
  ContentPair pair{oldContent.data(), static_cast<int64_t>(oldContent.size()), newContent.data(),
                   static_cast<int64_t>(newContent.size())};
  for (int64_t i = 0; i < pair.newSize; ++i) {
    ScoreWindow window(pair, i);
    ASSERT_EQ(window.end(), std::min(pair.newSize, i + ScoreWindow::kLength));
    for (int64_t o = -80; o <= pair.oldSize + 10; ++o) {
      int64_t diagonal = o - i;
      int64_t expected = countSame(pair, i, window.end(), diagonal);
      ASSERT_EQ(window.score(diagonal), expected) << "i " << i << " o " << o;
      for (int64_t leading : {1, 6, 16}) {
        int64_t seed = sameRun(pair, i, diagonal, leading) < leading ? -1 : expected;
        ASSERT_EQ(window.seedScore(diagonal, leading), seed) << "i " << i << " o " << o << " leading " << leading;
      }
    }
  }
}

}  // namespace
}  // namespace drevix
