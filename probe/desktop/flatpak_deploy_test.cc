/*
 * Tests reading the version from deploy records and following the links to a deployment. Records
 * come from the same writer that is first checked against the committed file, and the link test
 * works on a DesktopTree whose two links it replaces for each case.
 */
#include "probe/desktop/flatpak_deploy.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "common/regular_file.h"
#include "probe/desktop/test_desktop.h"

namespace drevix::probe {
namespace {

using drevix::testing::Bytes;
using testing::deployRecord;

std::string textOf(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// Ties the writer to the file in the test data byte for byte, so the records built in the next
// test have the layout of that file.
TEST(FlatpakDeploy, TheCommittedRecordIsTheOneTheTestsWrite) {
  const std::string committed = testing::testdataPath() + "/flatpak/" + testing::kMinesDeployment + "/deploy";
  EXPECT_EQ(readRegularFile(committed, kMaxDeployRecordSize), textOf(testing::minesDeployRecord()));
}

TEST(FlatpakDeploy, ReadsTheAppdataVersion) {
  const Bytes real = testing::minesDeployRecord();
  // Half of a valid record: the reader must come back with nothing instead of a partly read
  // version.
  Bytes truncated(real.begin(), real.begin() + real.size() / 2);
  // An empty version counts as absent. The last row is one byte over the limit and so is turned
  // away by its size, before its content matters.
  const struct {
    const char* what;
    std::string record;
    std::optional<std::string> version;
  } cases[] = {
      {"the fixture's", textOf(real), "40.1"},
      {"alone", textOf(deployRecord("o", "c", 1, {{"appdata-version", "1.0"}})), "1.0"},
      {"absent", textOf(deployRecord("o", "c", 1, {{"appdata-name", "A"}})), std::nullopt},
      {"empty", textOf(deployRecord("o", "c", 1, {{"appdata-version", ""}})), std::nullopt},
      {"cut in half", textOf(truncated), std::nullopt},
      {"no record", "", std::nullopt},
      {"text", "appdata-version=1.0", std::nullopt},
      {"too large", std::string(kMaxDeployRecordSize + 1, '\0'), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(deployAppdataVersion(c.record), c.version) << c.what;
}

// Besides an application that is not there, IDs that would step out of app/ or add a level to the
// path ("..", "a/b") must find nothing.
TEST(FlatpakDeploy, FollowsExactlyTheTwoLinksToTheActiveDeployment) {
  testing::DesktopTree tree;
  const std::string installation = tree.path("flatpak");
  EXPECT_EQ(activeDeployment(installation, "org.gnome.Mines"), installation + "/" + testing::kMinesDeployment);
  EXPECT_FALSE(activeDeployment(installation, "org.gnome.Other"));
  EXPECT_FALSE(activeDeployment(installation, ".."));
  EXPECT_FALSE(activeDeployment(installation, "a/b"));

  const std::string app = installation + "/app/org.gnome.Mines";
  // The first row restores the valid links and must succeed, which shows that the relinking works
  // and that the later rows fail because of their targets. Two of those, "../stable/..." and
  // "x86_64/../x86_64/stable", lead to the right directory if the file system resolves them, and
  // are refused for their form alone.
  const struct {
    const char* current;
    const char* active;
    bool found;
  } cases[] = {
      {"x86_64/stable", "5d2e0c8f1b7a6e3d94c0a1f28b6e7d5c3a9f0e1b2c4d6e8f0a1b3c5d7e9f1a2b", true},
      {"x86_64/stable", "missing", false},
      {"x86_64/stable", "../stable/5d2e0c8f1b7a6e3d94c0a1f28b6e7d5c3a9f0e1b2c4d6e8f0a1b3c5d7e9f1a2b", false},
      {"x86_64/../x86_64/stable", "5d2e0c8f1b7a6e3d94c0a1f28b6e7d5c3a9f0e1b2c4d6e8f0a1b3c5d7e9f1a2b", false},
      {"x86_64", "5d2e0c8f1b7a6e3d94c0a1f28b6e7d5c3a9f0e1b2c4d6e8f0a1b3c5d7e9f1a2b", false},
  };
  for (const auto& c : cases) {
    // symlink fails when the name is already taken, so both links are removed first. The
    // assertions then stop the test if a link could not be made, since the check would otherwise
    // judge the wrong tree.
    unlink((app + "/current").c_str());
    unlink((app + "/x86_64/stable/active").c_str());
    ASSERT_EQ(symlink(c.current, (app + "/current").c_str()), 0);
    ASSERT_EQ(symlink(c.active, (app + "/x86_64/stable/active").c_str()), 0);
    EXPECT_EQ(activeDeployment(installation, "org.gnome.Mines").has_value(), c.found) << c.current << " " << c.active;
  }
}

}  // namespace
}  // namespace drevix::probe
