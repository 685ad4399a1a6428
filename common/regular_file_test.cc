/*
 * Checks the readers of regular files against real files made in a temporary directory. The
 * one-shot forms are driven by tables of path, cap and expected result, so a new case is one more
 * row. The incremental reader is one object taken through a chain of opens, where each step starts
 * with the buffer and folder the steps before it left behind; their order is therefore part of the
 * test. The FIFO case runs in a child process, since its failure would be a hang.
 */
#include "common/regular_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "testing/test_util.h"

namespace drevix {
namespace {

using drevix::testing::TempDir;
using drevix::testing::writeFile;

// Stands for a refused read, so that it differs from an empty file, which reads as "" even with a
// cap of 0.
constexpr const char* kNothing = "<nothing>";

std::string readOrNothing(const std::string& path, size_t maxSize) {
  return readRegularFile(path, maxSize).value_or(kNothing);
}

TEST(ReadRegularFile, ReadsRegularFilesUpToTheirLimitOnly) {
  TempDir dir;
  writeFile(dir.file("ten"), std::string("0123456789"));
  writeFile(dir.file("empty"), std::string());
  writeFile(dir.file("big"), std::string(200000, 'b'));
  ASSERT_EQ(symlink(dir.file("ten").c_str(), dir.file("link").c_str()), 0);
  // symlink() does not look at its target, so this link is made although nothing is there; only
  // opening it fails.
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

TEST(ReadWholeFile, TellsWhatItCannotReadAndWhatIsBeyondItsCap) {
  TempDir dir;
  writeFile(dir.file("ten"), std::string("0123456789"));
  ASSERT_EQ(mkdir(dir.file("dir").c_str(), 0755), 0);
  const struct {
    std::string path;
    size_t maxSize;
    ErrorCode tooLarge;
    ErrorCode code;
    std::string detail;
  } cases[] = {
      {dir.file("ten"), 10, ErrorCode::kTooLarge, ErrorCode::kOk, ""},
      {dir.file("ten"), 9, ErrorCode::kTooLarge, ErrorCode::kTooLarge,
       "the key " + dir.file("ten") + " is larger than 9 bytes"},
      {dir.file("ten"), 9, ErrorCode::kReleaseDamaged, ErrorCode::kReleaseDamaged,
       "the key " + dir.file("ten") + " is larger than 9 bytes"},
      {dir.file("missing"), 10, ErrorCode::kTooLarge, ErrorCode::kInvalidArgument,
       "cannot read the key " + dir.file("missing") + ": No such file or directory"},
      {dir.file("dir"), 10, ErrorCode::kTooLarge, ErrorCode::kInvalidArgument,
       "cannot read the key " + dir.file("dir") + ": Is a directory"},
  };
  for (const auto& c : cases) {
    // Filled beforehand so that a read which appended would show: it would give
    // "before0123456789".
    std::string content = "before";
    Error error = readWholeFile(c.path, c.maxSize, "key", content, c.tooLarge);
    EXPECT_EQ(error.code(), c.code) << c.path;
    EXPECT_EQ(error.detail(), c.detail) << c.path;
    // An Error is true when it holds a failure, so the content is compared only after a successful
    // read; nothing is asked of it otherwise.
    if (!error) {
      EXPECT_EQ(content, "0123456789");
    }
  }
}

TEST(RegularFileReader, ReadsTheFirstBytesThenTheRestOfEachFileInTurn) {
  TempDir dir;
  writeFile(dir.file("big"), std::string(200000, 'b'));
  writeFile(dir.file("ten"), std::string("0123456789"));
  ASSERT_EQ(mkdir(dir.file("dir").c_str(), 0755), 0);
  writeFile(dir.file("dir/one"), std::string("1"));

  RegularFileReader reader;
  // The cap equals the file's size, which is still allowed.
  ASSERT_TRUE(reader.open(dir.file("big"), 200000));
  ASSERT_TRUE(reader.readFirst(100));
  EXPECT_EQ(reader.bytes(), std::string(100, 'b'));
  EXPECT_FALSE(reader.whole());
  ASSERT_TRUE(reader.readAll());
  EXPECT_EQ(reader.bytes(), std::string(200000, 'b'));
  EXPECT_TRUE(reader.whole());

  // A smaller file after it, from the folder now held: only its own bytes.
  ASSERT_TRUE(reader.open(dir.file("ten"), 10));
  // Asks for more than the file holds: the ten bytes come back and the file counts as whole. The
  // buffer held 200000 bytes of 'b' just before, so a stale length or leftover content would show
  // here.
  ASSERT_TRUE(reader.readFirst(100));
  EXPECT_EQ(reader.bytes(), "0123456789");
  EXPECT_TRUE(reader.whole());
  // Opening the same path again starts from its first byte, not from where the last read stopped.
  ASSERT_TRUE(reader.open(dir.file("ten"), 10));
  ASSERT_TRUE(reader.readFirst(4));
  EXPECT_EQ(reader.bytes(), "0123");
  // The last file is dropped with 4 of its 10 bytes read, and the folder changes, so a name looked
  // up in the folder held before would not be found.
  ASSERT_TRUE(reader.open(dir.file("dir/one"), 10));
  ASSERT_TRUE(reader.readAll());
  EXPECT_EQ(reader.bytes(), "1");

  // What cannot be read leaves nothing to read.
  EXPECT_FALSE(reader.open(dir.file("ten"), 9));
  // The file before this was read successfully; a failed open must not leave its descriptor or its
  // "1" behind.
  EXPECT_FALSE(reader.readAll());
  EXPECT_EQ(reader.bytes(), "");
  EXPECT_FALSE(reader.open(dir.file("dir"), 10));
  EXPECT_FALSE(reader.open(dir.file("missing"), 10));
  EXPECT_FALSE(reader.readFirst(1));
  // Failed opens do not spoil the reader: the next good file reads in full.
  ASSERT_TRUE(reader.open(dir.file("ten"), 10));
  ASSERT_TRUE(reader.readAll());
  EXPECT_EQ(reader.bytes(), "0123456789");
}

// A FIFO with no writer would hold a blocking open() forever; the alarm
// turns such a hang into a failure of the child instead of the suite.
TEST(ReadRegularFileDeathTest, PassesOverAFifoWithoutWaitingForAWriter) {
  TempDir dir;
  const std::string fifo = dir.file("Info.plist");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
  // The child exits with 0 only when the read gave nothing, and with 1 if it returned content.
  // Death by SIGALRM is no exit code at all, so it fails the match too.
  EXPECT_EXIT(
      {
        alarm(30);
        _exit(readRegularFile(fifo, 1024).has_value() ? 1 : 0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace drevix
