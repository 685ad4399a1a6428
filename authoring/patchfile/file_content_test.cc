/*
 * Checks whole-file reading and digesting against files made in a temporary folder, and the
 * ownership rule of UniqueFd. The reading tests write known random bytes, then compare what comes
 * back with those bytes and their digest. Results are compared through the error's detail, where
 * an empty text stands for success, so a failed check prints the cause.
 */
#include "authoring/patchfile/file_content.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include "testing/test_util.h"

namespace drevix {
namespace {

using testing::Bytes;

TEST(FileContent, ReadsAndDigestsWholeFilesAcrossPieceBoundaries) {
  testing::TempDir dir;
  // The sizes cover an empty file, then one below, exactly at and one above 65536, and a longer
  // file: 200'000 is three times 65536 plus 3392, so it ends in a partial piece at that size.
  for (size_t size : {size_t{0}, size_t{1}, size_t{65535}, size_t{65536}, size_t{65537}, size_t{200'000}}) {
    Bytes content = testing::randomBytes(size, size);
    testing::writeFile(dir.file("f"), content);
    Bytes read;
    EXPECT_EQ(readFileContent(dir.file("f"), ErrorCode::kOldUnreadable, read).detail(), "") << size;
    EXPECT_EQ(read, content) << size;
    Digest digest;
    // Starts at 1 so that the empty file passes only if the call really sets the length to 0.
    uint64_t length = 1;
    EXPECT_EQ(digestFileContent(dir.file("f"), ErrorCode::kOldUnreadable, digest, length).detail(), "") << size;
    EXPECT_EQ(digest, testing::digestOf(content)) << size;
    EXPECT_EQ(length, size);
  }
}

TEST(FileContent, NamesTheFileThatCannotBeRead) {
  testing::TempDir dir;
  mkdir(dir.file("folder").c_str(), 0700);
  struct Case {
    std::string path;
    std::string error;
  };
  const Case cases[] = {
      {dir.file("missing"), "cannot open " + dir.file("missing") + ": No such file or directory"},
      {dir.file("folder"), dir.file("folder") + " is not a regular file"},
  };
  for (const Case& c : cases) {
    Bytes content;
    EXPECT_EQ(readFileContent(c.path, ErrorCode::kOldUnreadable, content).detail(), c.error);
    Digest digest;
    uint64_t size;
    EXPECT_EQ(digestFileContent(c.path, ErrorCode::kOldUnreadable, digest, size).detail(), c.error);
  }
}

// A file deep in a folder tree, named by a path longer than the kernel takes
// at once: read as any other, and failures named the same way.
TEST(FileContent, PathsLongerThanPathMax) {
  testing::TempDir dir;
  const std::string deep = testing::makeDeepFolders(dir.file("deep"), std::string(200, 'd'), 25);
  // 25 names of 200 bytes make 5000 before any slash, above Linux's PATH_MAX of 4096; on a shorter
  // path the rest would prove nothing.
  ASSERT_GT(deep.size(), size_t{PATH_MAX});
  Bytes content = testing::randomBytes(70'000, 7);
  testing::writeDeepFile(deep + "/f", content);
  Bytes read;
  EXPECT_EQ(readFileContent(deep + "/f", ErrorCode::kOldUnreadable, read).detail(), "");
  EXPECT_EQ(read, content);
  Digest digest;
  uint64_t size = 0;
  // The doubled slash must lead to the same file.
  EXPECT_EQ(digestFileContent(deep + "//f", ErrorCode::kOldUnreadable, digest, size).detail(), "");
  EXPECT_EQ(digest, testing::digestOf(content));
  EXPECT_EQ(size, content.size());

  struct Case {
    std::string path;
    std::string error;
  };
  const Case cases[] = {
      {deep + "/missing", "cannot open " + deep + "/missing: No such file or directory"},
      {deep + "/f/under-a-file", "cannot open " + deep + "/f/under-a-file: Not a directory"},
      {deep, deep + " is not a regular file"},
      {deep + "/" + std::string(NAME_MAX + 1, 'n'), "cannot open " + deep + "/" + std::string(NAME_MAX + 1, 'n') +
                                                        ": File name too long"},
      {dir.file(std::string(PATH_MAX, 'n')), "cannot open " + dir.file(std::string(PATH_MAX, 'n')) +
                                                 ": File name too long"},
  };
  for (const Case& c : cases) {
    // Shows the path's length on failure, as the path itself runs to thousands of bytes.
    EXPECT_EQ(readFileContent(c.path, ErrorCode::kOldUnreadable, read).detail(), c.error) << c.path.size();
  }
}

TEST(FileContent, UniqueFdClosesOnceAndMovesOwnership) {
  int raw = open("/dev/null", O_RDONLY);
  ASSERT_GE(raw, 0);
  {
    UniqueFd first(raw);
    // Both owners die at the closing brace, second before first, so first must have let go or the
    // descriptor would be closed twice.
    UniqueFd second(std::move(first));
    EXPECT_FALSE(first);
    EXPECT_EQ(second.get(), raw);
  }
  EXPECT_EQ(fcntl(raw, F_GETFD), -1);  // closed when its last owner died
}

}  // namespace
}  // namespace drevix
