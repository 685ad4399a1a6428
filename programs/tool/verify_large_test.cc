// Black-box tests of DrevixTool verify on an entry of a size that does not
// fit the memory the program is given: neither the old nor the new content
// is held whole, and what verify tells is what it tells of a small entry.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "testing/large_entry.h"
#include "testing/test_util.h"

namespace drevix {
namespace {

using testing::Bytes;
using testing::LargeEntry;

const std::string kTool = DREVIX_TOOL_PATH;
// What verify needs at any size, with room to spare.
constexpr size_t kAddressSpaceKiB = 32 * 1024;

// 1 GiB old and new content checked by a program whose whole address space
// is a thirty-second of that, whole and with its difference stream damaged.
TEST(VerifyLarge, ChecksInAnAddressSpaceFarBelowTheSize) {
  if (testing::kUnderAddressSanitizer) GTEST_SKIP() << "the sanitizer reserves terabytes of address space";
  testing::TempDir dir("/var/tmp");
  // The old file is sparse where the file system allows; room for all of
  // it, in case it does not.
  if (!testing::hasRoomFor(dir.path(), static_cast<uint64_t>(LargeEntry::kSize) * 3 / 2)) {
    GTEST_SKIP() << "needs 1.5 GiB free in /var/tmp for an old file of 1 GiB";
  }
  LargeEntry entry(dir);
  ASSERT_NO_FATAL_FAILURE(entry.write());
  Bytes whole = testing::readFile(entry.patch());

  struct Case {
    const char* name;
    std::function<void(Bytes&)> damage;
    std::string out;
    int status;
  };
  const std::string checked = dir.file("checked");
  const std::vector<Case> cases = {
      {"whole", [](Bytes&) {}, checked + ": 1 entry, 1 rebuilt, no faults\n", 0},
      {"damaged difference stream",
       [&](Bytes& patch) { patch[entry.differenceOffset() + entry.differenceLength() / 2] ^= 0x55; },
       "entry 1: difference stream: bzip2 data is damaged\n" + checked + ": 1 entry, 0 rebuilt, 1 fault\n", 1},
  };
  for (const Case& c : cases) {
    Bytes patch = whole;
    c.damage(patch);
    testing::writeFile(checked, patch);
    testing::RunResult run = testing::runInAddressSpace(kAddressSpaceKiB, kTool, {"verify", checked, entry.old()});
    EXPECT_EQ(run.out, c.out) << c.name;
    EXPECT_EQ(run.err, "") << c.name;
    EXPECT_EQ(run.status, c.status) << c.name;
  }
}

}  // namespace
}  // namespace drevix
