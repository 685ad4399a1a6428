/*
 * Drives openWindowedFile through plain stdio calls on scratch files of known random bytes and
 * compares what comes back. The first test seeks and reads over the whole file, the second stops
 * the stream at a given end and looks at the fault, and the last uses a descriptor that opens but
 * cannot be read. Each test owns its descriptor, which must stay open while a stream reads through
 * it.
 */
#include "format/windowed_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <random>

#include "testing/test_util.h"

namespace drevix {
namespace {

// Readers taking turns at random places see exactly the file's bytes, and
// the end of the file as stdio reports it.
TEST(WindowedFile, RandomSeeksAndReadsSeeTheFile) {
  testing::TempDir dir;
  testing::Bytes content = testing::randomBytes(300000, 5);
  testing::writeFile(dir.file("f"), content);
  int fd = open(dir.file("f").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  for (size_t windows : {size_t{1}, size_t{3}}) {
    FilePtr file = openWindowedFile(fd, windows, 4096);
    ASSERT_TRUE(file);
    std::mt19937_64 random(windows);
    for (int i = 0; i < 2000; ++i) {
      int64_t at = static_cast<int64_t>(random() % (content.size() + 100));
      size_t want = random() % 10000;
      ASSERT_EQ(fseeko(file.get(), at, SEEK_SET), 0);
      std::vector<uint8_t> got(want);
      size_t read = std::fread(got.data(), 1, want, file.get());
      // The first branch also guards the subtraction, which is unsigned and would wrap for a place
      // past the end. Near the end the read falls short: at 299990 with 50 wanted, 10 come.
      size_t expected = at >= static_cast<int64_t>(content.size()) ? 0 : std::min(want, content.size() - at);
      ASSERT_EQ(read, expected) << at << " " << want;
      ASSERT_TRUE(std::equal(got.begin(), got.begin() + read, content.begin() + at));
      ASSERT_EQ(ftello(file.get()), at + static_cast<int64_t>(read));
      if (read < want) {
        EXPECT_TRUE(std::feof(file.get()));
        std::clearerr(file.get());
      }
    }
    EXPECT_EQ(fseeko(file.get(), -1, SEEK_SET), -1);
    ASSERT_EQ(fseeko(file.get(), -10, SEEK_END), 0);
    EXPECT_EQ(ftello(file.get()), static_cast<int64_t>(content.size()) - 10);
  }
  close(fd);
}

// A region's stream ends where the region does, and tells when the file
// ends before that.
TEST(WindowedFile, RegionEndsAtItsEnd) {
  testing::TempDir dir;
  testing::Bytes content = testing::randomBytes(10000, 6);
  testing::writeFile(dir.file("f"), content);
  int fd = open(dir.file("f").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  struct Case {
    uint64_t end;
    size_t readable;  // from offset 100
    std::string fault;
  };
  // From offset 100, an end at 5000 leaves 4900 bytes. An end at 10001 lies one past the file, so
  // the same 9900 bytes come as for 10000, but with the fault set.
  const Case cases[] = {{5000, 4900, ""}, {10000, 9900, ""}, {10001, 9900, "the file ends early"}};
  for (const Case& c : cases) {
    Error fault;
    FilePtr file = openWindowedFile(fd, 1, 4096, c.end, &fault);
    ASSERT_TRUE(file);
    ASSERT_EQ(fseeko(file.get(), 100, SEEK_SET), 0);
    std::vector<uint8_t> got(20000);
    ASSERT_EQ(std::fread(got.data(), 1, got.size(), file.get()), c.readable) << c.end;
    EXPECT_TRUE(std::equal(got.begin(), got.begin() + c.readable, content.begin() + 100)) << c.end;
    EXPECT_EQ(fault.detail(), c.fault) << c.end;
  }
  close(fd);
}

TEST(WindowedFile, ReadErrorIsAnError) {
  testing::TempDir dir;
  // A directory opens for reading, but read() on it fails, and that must reach the caller through
  // ferror.
  int fd = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
  FilePtr file = openWindowedFile(fd, 2, 4096);
  ASSERT_TRUE(file);
  char byte;
  EXPECT_EQ(std::fread(&byte, 1, 1, file.get()), 0u);
  EXPECT_TRUE(std::ferror(file.get()));
  file.reset();
  close(fd);
}

}  // namespace
}  // namespace drevix
