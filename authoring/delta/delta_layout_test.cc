#include "authoring/delta/delta_layout.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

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

}  // namespace
}  // namespace drevix
