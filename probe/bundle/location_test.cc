/*
 * Checks how a location's path is derived from the one given, and when it can be written to a
 * buffer. The paths need not exist, since making a location does not look for them.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <string>

#include "probe/bundle/location.h"

namespace drevix::probe {
namespace {

std::string pathOf(std::string_view given) {
  LocationPtr location = makeDirectoryLocation(given);
  return location ? std::string(locationPath(*location)) : "<none>";
}

std::string currentDirectory() {
  char buffer[PATH_MAX];
  return getcwd(buffer, sizeof buffer) != nullptr ? buffer : "";
}

// A ".." stays, because dropping it with the name before it could lead elsewhere when that name is
// a link.
TEST(Location, TidiesThePathItNames) {
  const struct {
    const char* given;
    const char* path;
  } cases[] = {
      {"/Applications/Foo.app", "/Applications/Foo.app"},
      {"/Applications/Foo.app/", "/Applications/Foo.app"},
      {"//Applications///Foo.app//", "/Applications/Foo.app"},
      {"/Applications/./Foo.app/.", "/Applications/Foo.app"},
      {"/Applications/../Foo.app", "/Applications/../Foo.app"},
      {"/", "/"},
      {"///", "/"},
      {"", "<none>"},
  };
  for (const auto& c : cases) EXPECT_EQ(pathOf(c.given), c.path) << c.given;
}

TEST(Location, TakesARelativePathAgainstTheCurrentDirectory) {
  std::string cwd = currentDirectory();
  ASSERT_FALSE(cwd.empty());
  // At the root the prefix must be empty, or the expected path would start with two slashes.
  std::string prefix = cwd == "/" ? "" : cwd;
  EXPECT_EQ(pathOf("Foo.app/"), prefix + "/Foo.app");
  EXPECT_EQ(pathOf("./a/Foo.app"), prefix + "/a/Foo.app");
  EXPECT_EQ(pathOf("."), cwd);
}

TEST(Location, IsMadeFromText) {
  TextPtr text = makeText("/x/Foo.app/");
  ASSERT_TRUE(text);
  LocationPtr location = makeDirectoryLocation(*text);
  ASSERT_TRUE(location);
  EXPECT_EQ(locationPath(*location), "/x/Foo.app");
}

TEST(Location, WritesThePathOnlyWhenItAndItsNulFit) {
  const std::string path = "/aaaaaaaaa";  // 10 bytes
  LocationPtr location = makeDirectoryLocation(path);
  ASSERT_TRUE(location);

  char fits[11];
  ASSERT_TRUE(writeLocationPath(*location, fits, sizeof fits));
  EXPECT_EQ(std::string(fits), path);

  // The path's 10 bytes and the NUL need 11, one more than this buffer has.
  char tooSmall[10] = "untouched";
  EXPECT_FALSE(writeLocationPath(*location, tooSmall, sizeof tooSmall));
}

}  // namespace
}  // namespace drevix::probe
