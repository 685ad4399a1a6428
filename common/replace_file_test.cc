/*
 * Exercises ReplaceFile in a temporary directory through an open directory descriptor, as its
 * callers must. Inner scopes end the object's life before the checks, because its destructor is
 * what removes a side file that was not renamed.
 */
#include "common/replace_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "testing/test_util.h"

namespace drevix {
namespace {

// Predictable names let the tests occupy one beforehand and look for leftovers.
std::string sideOf(int attempt) { return "side-" + std::to_string(attempt); }

std::string text(const testing::Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// A replacement either puts the whole new content in place, with the old
// file's mode, or leaves the old file and no side file behind.
TEST(ReplaceFile, ReplacesOrLeavesTheOldFileWithNothingBeside) {
  for (bool finish : {true, false}) {
    testing::TempDir dir;
    std::string target = dir.path() + "/target";
    testing::writeFile(target, "old");
    // Differs from the 0600 given to create, so the final mode shows that takeAttributes carried
    // it over.
    chmod(target.c_str(), 0741);
    UniqueFd folder(open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat old;
    ASSERT_EQ(stat(target.c_str(), &old), 0);
    {
      ReplaceFile file(folder.get(), "target", target);
      ASSERT_TRUE(file.create(sideOf, O_WRONLY | O_CLOEXEC, 0600).ok());
      ASSERT_TRUE(file.takeAttributes(old).ok());
      ASSERT_TRUE(file.write(reinterpret_cast<const uint8_t*>("new"), 3).ok());
      // Without replace the object goes while still owning side-0, and the target keeps its old
      // content.
      if (finish) {
        bool durable = false;
        ASSERT_TRUE(file.replace(&durable).ok());
        EXPECT_TRUE(durable);
      }
    }
    EXPECT_EQ(text(testing::readFile(target)), finish ? "new" : "old") << finish;
    struct stat now;
    ASSERT_EQ(stat(target.c_str(), &now), 0);
    EXPECT_EQ(now.st_mode & 07777, 0741u);
    EXPECT_FALSE(std::filesystem::exists(dir.path() + "/side-0")) << finish;
  }
}

// Side names already taken are passed over; a name that exists is never
// taken over by createTarget.
TEST(ReplaceFile, SkipsTakenSideNamesAndNeverTakesATakenTarget) {
  testing::TempDir dir;
  // Attempt 0 meets this file and fails with EEXIST, so attempt 1 creates side-1.
  testing::writeFile(dir.path() + "/side-0", "someone else's");
  testing::writeFile(dir.path() + "/target", "there first");
  UniqueFd folder(open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  {
    ReplaceFile file(folder.get(), "target", "T");
    ASSERT_TRUE(file.create(sideOf, O_WRONLY | O_CLOEXEC, 0600).ok());
    EXPECT_TRUE(std::filesystem::exists(dir.path() + "/side-1"));
    bool taken = false;
    Error error = file.createTarget(taken);
    EXPECT_TRUE(taken);
    // The message carries the shown name T, not the target's real name.
    EXPECT_EQ(error.detail(), "cannot rename a file over T: File exists");
  }
  EXPECT_EQ(text(testing::readFile(dir.path() + "/target")), "there first");
  EXPECT_EQ(text(testing::readFile(dir.path() + "/side-0")), "someone else's");
  // The refused createTarget did not give up ownership, so the destructor removed side-1.
  EXPECT_FALSE(std::filesystem::exists(dir.path() + "/side-1"));
}

}  // namespace
}  // namespace drevix
