/*
 * Changes this process's own environment, then checks what desktopSettingsFromEnvironment makes of
 * it.
 */
#include "programs/kantelo/environment.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "common/home_directory.h"

namespace drevix::probe {
namespace {

TEST(DesktopPlaces, ReadsTheFourVariablesAndTheHomeFromThePasswordDatabase) {
  ASSERT_EQ(setenv("HOME", "/nonexistent-home-from-environment", 1), 0);
  // The final 1 overwrites any value inherited from whoever runs the test.
  ASSERT_EQ(setenv("XDG_DATA_HOME", "/x/data", 1), 0);
  ASSERT_EQ(setenv("XDG_DATA_DIRS", "/x/a:/x/b", 1), 0);
  ASSERT_EQ(setenv("FLATPAK_USER_DIR", "/x/fu", 1), 0);
  // Removed in case the calling environment defines it, so the last check sees an absent optional;
  // an empty string would fail there.
  ASSERT_EQ(unsetenv("FLATPAK_SYSTEM_DIR"), 0);
  DesktopSettings settings = desktopSettingsFromEnvironment();
  EXPECT_EQ(settings.home, homeDirectory());
  EXPECT_EQ(settings.dataHome, "/x/data");
  EXPECT_EQ(settings.dataDirs, "/x/a:/x/b");
  EXPECT_EQ(settings.flatpakUserDir, "/x/fu");
  EXPECT_FALSE(settings.flatpakSystemDir);
}

}  // namespace
}  // namespace drevix::probe
