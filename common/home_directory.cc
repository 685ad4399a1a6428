/*
 * Looks up the real user ID and copies the path out of getpwuid's static record.
 */
#include "common/home_directory.h"

#include <pwd.h>
#include <unistd.h>

namespace drevix {

std::string homeDirectory() {
  const passwd* user = getpwuid(getuid());
  if (user == nullptr || user->pw_dir == nullptr || user->pw_dir[0] != '/') return std::string();
  return user->pw_dir;
}

}  // namespace drevix
