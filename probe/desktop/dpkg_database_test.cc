#include "probe/desktop/dpkg_database.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "probe/desktop/test_desktop.h"

namespace drevix::probe {
namespace {

using Files = std::vector<std::string>;

constexpr const char* kNothing = "<nothing>";

std::string ownerOr(const std::string& database, const Files& files) {
  return ownerVersion(database, files).value_or(kNothing);
}

// The fixture as it is: its lists name the files where Debian installs them.
TEST(DpkgDatabase, FindsTheInstalledOwnerOfTheFirstFileThatHasOne) {
  const std::string database = testing::testdataPath() + "/var/lib/dpkg";
  const struct {
    const char* what;
    Files files;
    const char* version;
  } cases[] = {
      {"named like its package", {"/usr/share/applications/htop.desktop"}, "3.2.2-2"},
      {"named otherwise", {"/usr/share/applications/org.gnome.Mines.desktop"}, "1:40.1-1"},
      {"in a package whose name begins like it", {"/usr/share/applications/vim.desktop"}, "2:9.0.1378-2+deb12u2"},
      {"in a list of one architecture", {"/usr/lib/x86_64-linux-gnu/glib-2.0/gio-launch-desktop"},
       "2.74.6-2+deb12u9"},
      {"a program", {"/usr/share/applications/mine.desktop", "/usr/games/gnome-mines"}, "1:40.1-1"},
      // htop's list is read first, being named like the second file.
      {"the first file's owner wins",
       {"/usr/share/applications/debian-uxterm.desktop", "/usr/bin/htop"}, "379-1"},
      {"a package to be removed is none",
       {"/usr/share/applications/org.xfce.mousepad.desktop", "/usr/bin/galculator"}, "2.1.4-1.2"},
      {"only whole lines", {"/usr/bin/hto", "/usr/share/applications/htop.desk", "/usr/bin/htop/x"}, kNothing},
      {"no owner", {"/usr/share/applications/none.desktop", "/opt/tool"}, kNothing},
      {"nothing asked", {}, kNothing},
  };
  for (const auto& c : cases) EXPECT_EQ(ownerOr(database, c.files), c.version) << c.what;
}

TEST(DpkgDatabase, ADatabaseThatCannotBeReadHasNoOwner) {
  testing::DesktopTree tree;  // its lists name the copy's files
  const std::string database = tree.path("var/lib/dpkg");
  const Files mines = {tree.path("usr/share/applications/org.gnome.Mines.desktop")};
  ASSERT_EQ(ownerOr(database, mines), "1:40.1-1");
  // A list that cannot be read is passed over.
  std::filesystem::remove(tree.path("var/lib/dpkg/info/xterm.list"));
  std::filesystem::create_directory(tree.path("var/lib/dpkg/info/xterm.list"));
  EXPECT_EQ(ownerOr(database, {tree.path("usr/bin/xterm"), tree.path("usr/games/gnome-mines")}), "1:40.1-1");
  // A FIFO in the status file's place is no status, and is not waited on.
  std::filesystem::remove(tree.path("var/lib/dpkg/status"));
  ASSERT_EQ(mkfifo(tree.path("var/lib/dpkg/status").c_str(), 0644), 0);
  EXPECT_EQ(ownerOr(database, mines), kNothing);
  std::filesystem::remove(tree.path("var/lib/dpkg/status"));
  EXPECT_EQ(ownerOr(database, mines), kNothing);
  EXPECT_EQ(ownerOr(tree.path("var/lib/nothing"), mines), kNothing);
}

}  // namespace
}  // namespace drevix::probe
