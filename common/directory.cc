/*
 * Lists folders and answers small questions about names and paths. Both listings go through
 * namesInFolder, which works on an open descriptor and reports its failures, while sortedNames
 * opens a path and turns any failure into an empty list.
 */
#include "common/directory.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include "common/error.h"
#include "common/unique_fd.h"

namespace drevix {

std::vector<std::string> sortedNames(const std::string& folder) {
  std::vector<std::string> names;
  UniqueFd dir(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir || namesInFolder(dir.get(), ErrorCode::kInvalidArgument, "cannot list", folder, names)) return {};
  return names;
}

Error namesInFolder(int dir, ErrorCode code, const char* action, const std::string& shown,
                    std::vector<std::string>& names) {
  names.clear();
  // A copy shares the position in the listing, which may have been read.
  const int copy = fcntl(dir, F_DUPFD_CLOEXEC, 0);
  // On success the listing owns the copy and closes it; when fdopendir fails, the copy still has
  // to be closed here.
  DirPtr listing(copy >= 0 ? fdopendir(copy) : nullptr);
  if (!listing) {
    if (copy >= 0) close(copy);
    return errnoError(code, action, shown);
  }
  rewinddir(listing.get());
  // readdir returns null both at the end and on a failure. Only an errno cleared before each call
  // tells them apart.
  errno = 0;
  while (dirent* entry = readdir(listing.get())) {
    std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
    errno = 0;
  }
  if (errno != 0) return errnoError(code, action, shown);
  std::sort(names.begin(), names.end());
  return {};
}

bool isPlainName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos;
}

std::optional<std::string> readLink(const std::string& path) {
  char target[PATH_MAX + 1];
  ssize_t length = readlink(path.c_str(), target, sizeof target);
  // readlink cuts a long target without saying so, so a full buffer is refused. It adds no
  // terminator either, hence the explicit length below.
  if (length <= 0 || static_cast<size_t>(length) >= sizeof target) return std::nullopt;
  return std::string(target, static_cast<size_t>(length));
}

bool isDirectory(const std::string& path) {
  struct stat status;
  return stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

}  // namespace drevix
