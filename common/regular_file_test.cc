/*
 * Checks what readRegularFile returns and what it refuses, using real files in a temporary
 * directory. A table pairs each path and size limit with the expected content, and a forked child
 * covers the one case that could hang.
 */
#include "common/regular_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "testing/test_util.h"

namespace drevix {
namespace {

using drevix::testing::TempDir;
using drevix::testing::writeFile;

// Stands for nullopt, so that a refusal differs from the empty string an empty file gives.
constexpr const char* kNothing = "<nothing>";

std::string readOrNothing(const std::string& path, size_t maxSize) {
  return readRegularFile(path, maxSize).value_or(kNothing);
}

TEST(ReadRegularFile, ReadsRegularFilesUpToTheirLimitOnly) {
  TempDir dir;
  writeFile(dir.file("ten"), std::string("0123456789"));
  writeFile(dir.file("empty"), std::string());
  writeFile(dir.file("big"), std::string(200000, 'b'));
  // open follows links, so this one reads as its target, while the dangling one fails to open.
  ASSERT_EQ(symlink(dir.file("ten").c_str(), dir.file("link").c_str()), 0);
  ASSERT_EQ(symlink(dir.file("missing").c_str(), dir.file("dangling").c_str()), 0);
  ASSERT_EQ(mkdir(dir.file("dir").c_str(), 0755), 0);
  const struct {
    std::string path;
    size_t maxSize;
    std::string expected;
  } cases[] = {
      {dir.file("ten"), 10, "0123456789"},
      {dir.file("ten"), 9, kNothing},
      {dir.file("empty"), 0, ""},
      {dir.file("big"), 200000, std::string(200000, 'b')},
      {dir.file("big"), 199999, kNothing},
      {dir.file("link"), 10, "0123456789"},
      {dir.file("dangling"), 10, kNothing},
      {dir.file("missing"), 10, kNothing},
      {dir.file("dir"), 10, kNothing},
      {"/dev/null", 10, kNothing},
  };
  for (const auto& c : cases) EXPECT_EQ(readOrNothing(c.path, c.maxSize), c.expected) << c.path;
}

// A FIFO with no writer would hold a blocking open() forever; the alarm
// turns such a hang into a failure of the child instead of the suite.
TEST(ReadRegularFileDeathTest, PassesOverAFifoWithoutWaitingForAWriter) {
  TempDir dir;
  const std::string fifo = dir.file("Info.plist");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
  // O_NONBLOCK lets the open return at once and fstat then shows no regular file, so the child
  // exits 0; death by the alarm would not count as that exit.
  EXPECT_EXIT(
      {
        alarm(30);
        _exit(readRegularFile(fifo, 1024).has_value() ? 1 : 0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace drevix
