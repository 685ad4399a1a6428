/*
 * Checks the lists that desktopRoots makes from settings written out by hand, so the environment
 * of the test run has no influence. The first test compares whole lists, which covers order and
 * duplicates as well as content. The second checks the folders that no package installs into.
 * Braced settings follow the field order of DesktopSettings: home, data home, data directories,
 * then the user's and the system's Flatpak folder.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "probe/desktop/desktop_places.h"

namespace drevix::probe {
namespace {

using Strings = std::vector<std::string>;

TEST(DesktopPlaces, OrdersTheDataDirectoriesAsTheDesktopDoes) {
  const Strings systemDefaults = {"/usr/local/share", "/usr/share"};
  // Trailing slashes are tidied, so "/data/" is expected as "/data", but ".." is kept as written.
  // In the last case /usr/share is both the data home and a listed directory: it stays in front
  // and is left out of the later part of the list.
  const struct {
    const char* what;
    DesktopSettings settings;
    Strings dataDirectories;
    Strings installations;
  } cases[] = {
      {"defaults", {"/home/u", {}, {}, {}, {}},
       {"/home/u/.local/share", "/home/u/.local/share/flatpak/exports/share", "/var/lib/flatpak/exports/share",
        "/usr/local/share", "/usr/share", "/var/lib/snapd/desktop"},
       {"/home/u/.local/share/flatpak", "/var/lib/flatpak"}},
      {"every variable", {"/home/u", "/data/", "/a:/b/", "/fu", "/fs"},
       {"/data", "/fu/exports/share", "/fs/exports/share", "/a", "/b", "/var/lib/snapd/desktop"},
       {"/fu", "/fs"}},
      {"the user's Flatpak follows XDG_DATA_HOME", {"/home/u", "/data", {}, {}, {}},
       {"/data", "/data/flatpak/exports/share", "/var/lib/flatpak/exports/share", "/usr/local/share", "/usr/share",
        "/var/lib/snapd/desktop"},
       {"/data/flatpak", "/var/lib/flatpak"}},
      // Listed exports keep their place; others still come first.
      {"exports listed", {"/home/u", {}, "/usr/share:/var/lib/flatpak/exports/share/:/var/lib/snapd/desktop", {}, {}},
       {"/home/u/.local/share", "/home/u/.local/share/flatpak/exports/share", "/usr/share",
        "/var/lib/flatpak/exports/share", "/var/lib/snapd/desktop"},
       {"/home/u/.local/share/flatpak", "/var/lib/flatpak"}},
      {"empty and relative values", {"/home/u", "", "rel:", "rel", ""},
       {"/home/u/.local/share", "/home/u/.local/share/flatpak/exports/share", "/var/lib/flatpak/exports/share",
        "/usr/local/share", "/usr/share", "/var/lib/snapd/desktop"},
       {"/home/u/.local/share/flatpak", "/var/lib/flatpak"}},
      {"no home", {"", {}, {}, {}, {}},
       {"/var/lib/flatpak/exports/share", "/usr/local/share", "/usr/share", "/var/lib/snapd/desktop"},
       {"/var/lib/flatpak"}},
      {"one directory given twice", {"/home/u", "/usr/share", "/usr/share:/opt/share", {}, "/usr/share/.."},
       {"/usr/share", "/usr/share/flatpak/exports/share", "/usr/share/../exports/share", "/opt/share",
        "/var/lib/snapd/desktop"},
       {"/usr/share/flatpak", "/usr/share/.."}},
  };
  for (const auto& c : cases) {
    DesktopRoots roots = desktopRoots(c.settings);
    EXPECT_EQ(roots.dataDirectories, c.dataDirectories) << c.what;
    EXPECT_EQ(roots.flatpakInstallations, c.installations) << c.what;
    // These three do not depend on the settings, so the same values are expected in each case.
    EXPECT_EQ(roots.snapDesktop, "/var/lib/snapd/desktop");
    EXPECT_EQ(roots.snapMounts, "/snap");
    EXPECT_EQ(roots.dpkgDatabase, "/var/lib/dpkg");
  }
}

TEST(DesktopPlaces, TakesTheHomeAndTheFoldersForTemporaryFilesAsNoPackages) {
  const Strings packageless = {"/home", "/root", "/usr/local", "/tmp", "/var/tmp", "/run", "/dev/shm"};
  EXPECT_EQ(desktopRoots({"", {}, {}, {}, {}}).packagelessFolders, packageless);
  Strings withHome = packageless;
  // This home is not among the fixed folders, so it is appended after them; the comparison is
  // sensitive to that order.
  withHome.push_back("/srv/users/u");
  EXPECT_EQ(desktopRoots({"/srv/users/u", {}, {}, {}, {}}).packagelessFolders, withHome);
}

}  // namespace
}  // namespace drevix::probe
