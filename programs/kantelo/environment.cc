/*
 * Gathers the desktop settings from the process environment and homeDirectory(), keeping an unset
 * variable distinct from one set to an empty string.
 */
#include "programs/kantelo/environment.h"

#include <cstdlib>
#include <optional>
#include <string>

#include "common/home_directory.h"

namespace drevix::probe {
namespace {

std::optional<std::string> environmentValue(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  // Copied because a later setenv or unsetenv may invalidate getenv's pointer; a variable set to
  // nothing yields an empty string, not nullopt.
  return std::string(value);
}

}  // namespace

DesktopSettings desktopSettingsFromEnvironment() {
  DesktopSettings settings;
  settings.home = homeDirectory();
  settings.dataHome = environmentValue("XDG_DATA_HOME");
  settings.dataDirs = environmentValue("XDG_DATA_DIRS");
  settings.flatpakUserDir = environmentValue("FLATPAK_USER_DIR");
  settings.flatpakSystemDir = environmentValue("FLATPAK_SYSTEM_DIR");
  return settings;
}

}  // namespace drevix::probe
