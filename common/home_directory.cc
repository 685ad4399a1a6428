#include "common/home_directory.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace drevix {

std::string homeDirectory() {
  // getpwuid_r: getpwuid's record is shared by every thread of the process.
  long suggested = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(suggested > 0 && suggested <= 65536 ? static_cast<size_t>(suggested) : 1024);
  passwd record;
  passwd* user = nullptr;
  for (;;) {
    int failed = getpwuid_r(getuid(), &record, buffer.data(), buffer.size(), &user);
    if (failed == EINTR) continue;
    // A record longer than 1 MiB is no one's home.
    if (failed == ERANGE && buffer.size() < (size_t{1} << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (failed != 0) return std::string();
    break;
  }
  if (user == nullptr || user->pw_dir == nullptr || user->pw_dir[0] != '/') return std::string();
  return user->pw_dir;
}

}  // namespace drevix
