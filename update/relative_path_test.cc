/*
 * Runs one table of paths through both the check and the split, so that the two cannot come to
 * disagree on what is plain, then looks at the names of one split path.
 */
#include "update/relative_path.h"

#include <gtest/gtest.h>

#include <string>

namespace drevix::update {
namespace {

TEST(RelativePath, KeepsOnlyPlainNamesJoinedBySingleSlashes) {
  // One byte over the 255 that NAME_MAX allows; the table also has a name of exactly 255.
  const std::string longName(256, 'n');
  struct Case {
    // A std::string, since "a\0b" must keep its three bytes.
    std::string path;
    bool plain;
  } cases[] = {
      {"a", true},
      {"objects/ab/cdef", true},
      {".hidden/..x/x..", true},
      {std::string(255, 'n'), true},
      {"", false},
      {"/etc/x", false},
      {"../x", false},
      {"a/../../x", false},
      {"a/./b", false},
      {".", false},
      {"a//b", false},
      {"a/", false},
      {"/", false},
      {longName, false},
      {std::string("a\0b", 3), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(isPlainRelativePath(c.path), c.plain) << c.path;
    // Starts filled, to show that a refused path empties it.
    std::vector<std::string> names = {"left over"};
    Error error = splitRelativePath(c.path, names);
    EXPECT_EQ(error.code(), c.plain ? ErrorCode::kOk : ErrorCode::kInvalidArgument) << c.path;
    if (!c.plain) {
      EXPECT_TRUE(names.empty()) << c.path;
    }
  }
  std::vector<std::string> names;
  ASSERT_TRUE(splitRelativePath("objects/ab/cdef", names).ok());
  EXPECT_EQ(names, (std::vector<std::string>{"objects", "ab", "cdef"}));
}

}  // namespace
}  // namespace drevix::update
