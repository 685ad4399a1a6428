/*
 * Reads blocks of a ten-byte file up to, across and far beyond its end, checking the detail, its
 * prefix and the code handed through.
 */
#include "common/read_at.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include "common/unique_fd.h"
#include "testing/test_util.h"

namespace drevix {
namespace {

TEST(ReadAt, FailsPastTheEnd) {
  testing::TempDir dir;
  testing::writeFile(dir.file("f"), "0123456789");
  UniqueFd fd(open(dir.file("f").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(fd);
  uint8_t bytes[4];
  // Offsets 6 to 9 are the last four bytes: a block that stops exactly at the end is read whole.
  EXPECT_EQ(readAt(fd.get(), 6, bytes, 4, ErrorCode::kOldUnreadable).detail(), "");
  EXPECT_EQ(std::string(bytes, bytes + 4), "6789");
  EXPECT_EQ(readAt(fd.get(), 7, bytes, 4, ErrorCode::kOldUnreadable, "x: ").detail(), "x: the file ends early");
  EXPECT_EQ(readAt(fd.get(), UINT64_MAX, bytes, 4, ErrorCode::kOldUnreadable).detail(),
            "offset beyond the end of the file");
  EXPECT_EQ(readAt(fd.get(), 7, bytes, 4, ErrorCode::kPatchUnreadable).code(), ErrorCode::kPatchUnreadable);
}

}  // namespace
}  // namespace drevix
