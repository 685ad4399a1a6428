/*
 * Writes blocks to real files through writeAll and writeAllAt and reads them back to compare.
 * Failures are provoked with an offset past the largest file position, a full device and a bad
 * descriptor, and errno is checked after each.
 */
#include "common/write_all.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>

#include "testing/test_util.h"

namespace drevix {
namespace {

using testing::Bytes;

TEST(WriteAll, WritesEveryByteAcrossPieces) {
  testing::TempDir dir;
  // The sizes sit around the 65536-byte piece: none, one byte, exactly one piece, one piece and a
  // byte, and 300000, which needs at least five writes.
  for (size_t size : {size_t{0}, size_t{1}, size_t{65536}, size_t{65537}, size_t{300'000}}) {
    Bytes content = testing::randomBytes(size, size);
    int fd = open(dir.file("f").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(writeAll(fd, content.data(), content.size())) << size;
    close(fd);
    EXPECT_EQ(testing::readFile(dir.file("f")), content) << size;
  }
}

// Parts written at their offsets, in any order, make the whole.
TEST(WriteAllAt, PartsLandAtTheirOffsets) {
  testing::TempDir dir;
  Bytes content = testing::randomBytes(200'000, 3);
  int fd = open(dir.file("f").c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  const size_t cuts[][2] = {{70'000, 200'000}, {0, 1}, {1, 70'000}};
  for (const auto& cut : cuts) {
    EXPECT_TRUE(writeAllAt(fd, cut[0], content.data() + cut[0], cut[1] - cut[0])) << cut[0];
  }
  // The position is still 0 after three writes because they carry their own offsets.
  EXPECT_EQ(lseek(fd, 0, SEEK_CUR), 0);
  errno = 0;
  // One byte at INT64_MAX would end past the largest offset, so it is refused before anything is
  // written; the final comparison also shows the file untouched.
  EXPECT_FALSE(writeAllAt(fd, uint64_t{INT64_MAX}, "x", 1));
  EXPECT_EQ(errno, EFBIG);
  close(fd);
  EXPECT_EQ(testing::readFile(dir.file("f")), content);
}

TEST(WriteAll, FailsWithTheCauseInErrno) {
  int fd = open("/dev/full", O_WRONLY | O_CLOEXEC);
  if (fd < 0) GTEST_SKIP() << "there is no /dev/full";
  errno = 0;
  EXPECT_FALSE(writeAll(fd, std::string("text")));
  EXPECT_EQ(errno, ENOSPC);
  close(fd);
  errno = 0;
  EXPECT_FALSE(writeAll(-1, "x", 1));
  EXPECT_EQ(errno, EBADF);
}

}  // namespace
}  // namespace drevix
