// Entries crafted the way attacks on this family of formats are: every one
// gets its status through the real program, with the new path untouched.
#include <gtest/gtest.h>

#include <cstring>

#include "format/format.h"
#include "testing/patch_fixtures.h"
#include "testing/test_util.h"

namespace drevix {
namespace {

using testing::Bytes;

const std::string kProgram = DREVIX_APPLY_PATH;

struct Hostile {
  const char* name;
  std::vector<ControlTuple> tuples;
  int64_t newSize;                    // what the header announces
  std::function<void(uint8_t*)> edit;  // further header changes, if any
  int status;
};

TEST(HostileEntries, EachGetsItsStatusAndLeavesTheNewPathAlone) {
  const Bytes old = testing::randomBytes(4096, 3);
  const Bytes payloadBytes = testing::randomBytes(64, 4);
  const int64_t kMax = INT64_MAX;
  auto set = [](size_t offset, uint64_t value) { return [=](uint8_t* h) { encodePlain64(value, h + offset); }; };
  const Hostile cases[] = {
      {"negative add length", {{-1, 10, 0}}, 10, nullptr, 2},
      {"negative extra length", {{10, -1, 0}}, 10, nullptr, 2},
      {"add run past the new size by one", {{11, 0, 0}}, 10, nullptr, 2},
      {"extra run past the new size by one", {{5, 6, 0}}, 10, nullptr, 2},
      {"add length that overflows with the position", {{5, 0, 0}, {kMax, 0, 0}}, 10, nullptr, 2},
      {"extra length that overflows with the position", {{5, 0, 0}, {0, kMax, 0}}, 10, nullptr, 2},
      {"seek that overflows the old position", {{1, 0, kMax}, {1, 0, 0}}, 2, nullptr, 2},
      {"seek that underflows the old position", {{0, 0, -kMax}, {0, 0, -kMax}, {2, 0, 0}}, 2, nullptr, 2},
      {"run announced beyond two gigabytes", {{int64_t{3} << 30, 0, 0}}, int64_t{3} << 30, nullptr, 2},
      {"new size near 2^63", {{10, 0, 0}}, 10, set(kNewSizeOffset, (uint64_t{1} << 63) - 1), 9},
      {"new size with the sign bit", {{10, 0, 0}}, 10, set(kNewSizeOffset, (uint64_t{1} << 63) + 10), 9},
      {"old size near 2^63", {{10, 0, 0}}, 10, set(kOldSizeOffset, (uint64_t{1} << 63) - 1), 2},
      {"old size with the sign bit", {{10, 0, 0}}, 10, set(kOldSizeOffset, (uint64_t{1} << 63) + 4096), 2},
      {"control length with the sign bit", {{10, 0, 0}}, 10, set(kControlLengthOffset, (uint64_t{1} << 63) + 40), 2},
      {"difference length with the sign bit", {{10, 0, 0}}, 10,
       set(kDifferenceLengthOffset, (uint64_t{1} << 63) + 40), 2},
      {"stream offsets that overflow", {{10, 0, 0}}, 10, set(kDifferenceLengthOffset, (uint64_t{1} << 63) - 50), 2},
  };
  for (const Hostile& c : cases) {
    testing::TempDir dir;
    // The difference and extra streams hold far fewer bytes than announced.
    Delta delta{c.tuples, payloadBytes, payloadBytes};
    EntryIdentity identity = testing::identityOf(old, testing::randomBytes(10, 5), kUnixEpochAsFileTime);
    identity.newSize = c.newSize;
    Bytes entry;
    ASSERT_EQ(writeEntry(identity, delta, entry).detail(), "");
    if (c.edit) c.edit(entry.data());
    testing::writeFile(dir.file("old"), old);
    testing::writeFile(dir.file("new"), "untouched");
    testing::writeFile(dir.file("patch"), testing::patchFileOf({entry}));
    auto result = testing::runProgram(kProgram, {dir.file("old"), dir.file("new"), dir.file("patch")});
    EXPECT_EQ(result.status, c.status) << c.name << ": " << result.err;
    EXPECT_EQ(testing::readFile(dir.file("new")), testing::bytesOf("untouched")) << c.name;
  }
}

// Far below zero and back, and far beyond the end and back: valid, and the
// bytes where the old position lies outside the old content are the
// difference bytes themselves.
TEST(HostileEntries, OldPositionFarOutsideAndBack) {
  testing::TempDir dir;
  const Bytes old = testing::randomBytes(100, 6);
  const int64_t far = int64_t{1} << 61;
  Delta delta;
  delta.tuples = {{2, 0, -far}, {2, 0, far + far - 4}, {2, 0, -far}, {2, 0, 0}};
  delta.difference = {1, 2, 3, 4, 5, 6, 7, 8};
  // Positions: 0..1 inside, then -far.., then far-..., then back at 2.
  Bytes expected = {static_cast<uint8_t>(1 + old[0]), static_cast<uint8_t>(2 + old[1]), 3, 4, 5, 6,
                    static_cast<uint8_t>(7 + old[2]), static_cast<uint8_t>(8 + old[3])};
  Bytes entry;
  ASSERT_EQ(writeEntry(testing::identityOf(old, expected, kUnixEpochAsFileTime), delta, entry).detail(), "");
  testing::writeFile(dir.file("old"), old);
  testing::writeFile(dir.file("patch"), testing::patchFileOf({entry}));
  auto result = testing::runProgram(kProgram, {"-q", dir.file("old"), dir.file("new"), dir.file("patch")});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(testing::readFile(dir.file("new")), expected);
}

}  // namespace
}  // namespace drevix
