/*
 * Checks that explicit settings reach both halves of the roots: dataHome must come first among the
 * data directories, and home must determine the application folders.
 */
#include "probe/registry_roots.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace drevix::probe {
namespace {

TEST(RegistryRoots, TakesTheBundleFoldersAndTheDesktopOfWhatItIsGiven) {
  DesktopSettings settings;
  settings.home = "/h";
  settings.dataHome = "/x/data";
  RegistryRoots roots = standardRegistryRoots(settings);
  EXPECT_EQ(roots.desktop.dataDirectories.front(), "/x/data");
  EXPECT_EQ(roots.applicationFolders, standardApplicationFolders("/h"));
}

}  // namespace
}  // namespace drevix::probe
