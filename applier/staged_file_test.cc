#include "applier/staged_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "common/write_all.h"
#include "testing/test_util.h"

namespace drevix {
namespace {

using testing::Bytes;

constexpr uint64_t kNever = UINT64_MAX;

int filesIn(const std::string& dir) {
  return static_cast<int>(std::distance(std::filesystem::directory_iterator(dir), std::filesystem::directory_iterator()));
}

// /tmp stays the rule; beside the target only when its file system is
// another and the content is large or does not fit in /tmp.
TEST(StagedFile, WhereTheNewContentGoes) {
  testing::TempDir disk("/var/tmp"), memory("/dev/shm");
  std::string tmpOnDisk = disk.file("tmp");
  ASSERT_EQ(mkdir(tmpOnDisk.c_str(), 0700), 0);
  ASSERT_EQ(mkdir(memory.file("folder").c_str(), 0755), 0);
  const struct {
    const char* name;
    std::string target, tmp;
    uint64_t size, besideFrom;
    bool beside;
  } cases[] = {
      {"another file system, large", memory.file("new"), tmpOnDisk, 1001, 1000, true},
      {"another file system, small", memory.file("new"), tmpOnDisk, 1000, 1000, false},
      {"another file system, more than /tmp holds", disk.file("new"), memory.path(), uint64_t{1} << 50, kNever, true},
      {"the same file system", disk.file("new"), tmpOnDisk, uint64_t{1} << 50, 0, false},
      {"a folder at the target", memory.file("folder"), tmpOnDisk, 1001, 1000, false},
      {"a missing folder", memory.file("missing/new"), tmpOnDisk, 1001, 1000, false},
      {"a missing /tmp", memory.file("new"), disk.file("missing"), 1001, 1000, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(stagesBeside(c.target.c_str(), c.size, c.besideFrom, c.tmp.c_str()), c.beside) << c.name;
  }
}

// Beside the target, the file takes the old file's owner and mode and the
// entry's time, replaces the target and leaves nothing else; abandoned, it
// is removed.
TEST(StagedFile, BesideTheTarget) {
  testing::TempDir dir("/dev/shm");
  std::string target = dir.file("target"), old = dir.file("old");
  testing::writeFile(target, "the existing target");
  testing::writeFile(old, "old");
  chmod(old.c_str(), 0741);
  struct stat oldStatus;
  ASSERT_EQ(stat(old.c_str(), &oldStatus), 0);
  {
    StagedFile abandoned;
    ASSERT_TRUE(abandoned.create(target.c_str(), true).ok());
    EXPECT_TRUE(abandoned.beside());
    EXPECT_EQ(filesIn(dir.path()), 3);
  }
  EXPECT_EQ(filesIn(dir.path()), 2);

  StagedFile staged;
  ASSERT_TRUE(staged.create(target.c_str(), true).ok());
  ASSERT_TRUE(writeAll(staged.fd(), "new content", 11));
  Error error = staged.putInPlace(oldStatus, 1000000000, target.c_str());
  ASSERT_TRUE(error.ok()) << error.detail();
  EXPECT_EQ(testing::readFile(target), testing::bytesOf("new content"));
  struct stat status;
  ASSERT_EQ(stat(target.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0741u);
  EXPECT_EQ(status.st_mtime, 1000000000);
  EXPECT_EQ(filesIn(dir.path()), 2);
}

}  // namespace
}  // namespace drevix
