// The test programs' own /tmp (test_main.cc).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace {

// What a test leaves in /tmp, a killed program's temporary file included,
// is not left in the /tmp of the runner that started the test.
TEST(TestMain, TmpIsNotTheRunners) {
  if (geteuid() != 0) GTEST_SKIP() << "only the superuser's test runs get a /tmp of their own";
  const std::string runners = "/proc/" + std::to_string(getppid()) + "/root/tmp";
  struct stat ours, theirs;
  ASSERT_EQ(stat("/tmp", &ours), 0);
  if (stat(runners.c_str(), &theirs) != 0) GTEST_SKIP() << "cannot look at " << runners;
  EXPECT_FALSE(ours.st_dev == theirs.st_dev && ours.st_ino == theirs.st_ino);
  EXPECT_EQ(ours.st_mode & 07777, 01777u);
}

}  // namespace
