/*
 * Checks findTargetPlace on a tree of real files and links built in a temporary directory. A table
 * gives each path the directory and name it must resolve to, or the errno and the failing step
 * when there is no place. Directories are compared by inode, because the result holds an open
 * descriptor and not a path. The second test moves the process's working directory for a moment to
 * cover relative paths.
 */
#include "common/target_place.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

#include "testing/test_util.h"

namespace drevix {
namespace {

// Where a path's new file goes, through the kinds of link that can stand at
// and before its last name.
TEST(FindTargetPlace, FollowsLinksToTheFileTheyName) {
  testing::TempDir dir;
  std::string d = dir.path();
  std::filesystem::create_directories(d + "/sub/deeper");
  testing::writeFile(d + "/file", "content");
  std::filesystem::create_symlink("file", d + "/to-file");
  // Takes two hops: to-link names to-file, which names file, and only file is not a link.
  std::filesystem::create_symlink("to-file", d + "/to-link");
  std::filesystem::create_symlink("sub/missing", d + "/dangling");
  std::filesystem::create_symlink("../file", d + "/sub/up");
  std::filesystem::create_symlink(d + "/sub/deeper/x", d + "/absolute");
  std::filesystem::create_directory_symlink("sub", d + "/to-sub");
  // The link itself can be read, but its directory "nowhere" is absent, so the fault expected is
  // kDirectory and not kLink.
  std::filesystem::create_symlink("nowhere/x", d + "/lost");
  // a and b name each other, so the walk never meets a name that is not a link and stops at the
  // link limit with ELOOP.
  std::filesystem::create_symlink("b", d + "/a");
  std::filesystem::create_symlink("a", d + "/b");
  struct Case {
    std::string path;
    std::string dir;   // empty: no place
    std::string name;
    int error;
    PlaceFault fault = PlaceFault::kDirectory;  // on failure, which step failed
  };
  const Case cases[] = {
      {d + "/file", d, "file", 0},
      {d + "/new", d, "new", 0},
      {d + "/to-file", d, "file", 0},
      {d + "/to-link", d, "file", 0},
      {d + "/dangling", d + "/sub", "missing", 0},
      {d + "/sub/up", d, "file", 0},
      {d + "/sub/deeper/../up", d, "file", 0},
      {d + "/absolute", d + "/sub/deeper", "x", 0},
      {d + "/to-sub/deeper", d + "/sub", "deeper", 0},
      {d + "/a", "", "", ELOOP, PlaceFault::kLink},
      {d + "/lost", "", "", ENOENT, PlaceFault::kDirectory},
      {d + "/missing/x", "", "", ENOENT},
      {d + "/file/x", "", "", ENOTDIR},
  };
  for (const Case& c : cases) {
    TargetPlace place;
    errno = 0;
    // Starts at the value that the directory failures do not expect, so a call that leaves it
    // unset fails those cases.
    PlaceFault fault = PlaceFault::kLink;
    bool found = findTargetPlace(c.path.c_str(), place, &fault);
    EXPECT_EQ(found, !c.dir.empty()) << c.path;
    if (!found) {
      EXPECT_EQ(errno, c.error) << c.path;
      EXPECT_EQ(fault, c.fault) << c.path;
      continue;
    }
    struct stat opened, expected;
    ASSERT_EQ(fstat(place.dir.get(), &opened), 0);
    ASSERT_EQ(stat(c.dir.c_str(), &expected), 0);
    EXPECT_EQ(opened.st_ino, expected.st_ino) << c.path;
    EXPECT_EQ(place.name, c.name) << c.path;
  }
}

// A relative path starts at the working directory.
TEST(FindTargetPlace, RelativePath) {
  testing::TempDir dir;
  std::filesystem::create_directories(dir.file("sub"));
  std::string cwd = std::filesystem::current_path();
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  TargetPlace inCwd, inSub;
  bool found = findTargetPlace("name", inCwd) && findTargetPlace("sub/name", inSub);
  // Goes back before any result is asserted, so that a failed lookup cannot leave later tests in a
  // directory about to be removed. The descriptors in inCwd and inSub still refer to the
  // directories they were opened on.
  ASSERT_EQ(chdir(cwd.c_str()), 0);
  ASSERT_TRUE(found);
  struct stat a, b;
  ASSERT_EQ(fstat(inCwd.dir.get(), &a), 0);
  ASSERT_EQ(stat(dir.path().c_str(), &b), 0);
  EXPECT_EQ(a.st_ino, b.st_ino);
  ASSERT_EQ(fstat(inSub.dir.get(), &a), 0);
  ASSERT_EQ(stat(dir.file("sub").c_str(), &b), 0);
  EXPECT_EQ(a.st_ino, b.st_ino);
}

}  // namespace
}  // namespace drevix
