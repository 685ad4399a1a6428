#include "probe/registry_roots.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace drevix::probe {
namespace {

TEST(RegistryRoots, TakesTheBundleFoldersAndTheDesktopOfTheEnvironment) {
  ASSERT_EQ(setenv("XDG_DATA_HOME", "/x/data", 1), 0);
  RegistryRoots roots = standardRegistryRoots();
  EXPECT_EQ(roots.desktop.dataDirectories.front(), "/x/data");
  EXPECT_EQ(roots.applicationFolders, standardApplicationFolders());
}

}  // namespace
}  // namespace drevix::probe
