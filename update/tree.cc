#include "update/tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "common/directory.h"
#include "common/error.h"
#include "common/unique_fd.h"

namespace drevix::update {
namespace {

constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// The names in the folder `dir`, or an error naming it.
Error namesIn(int dir, const std::string& shown, std::vector<std::string>& names) {
  int copy = fcntl(dir, F_DUPFD_CLOEXEC, 0);
  DirPtr listing(copy >= 0 ? fdopendir(copy) : nullptr);
  if (!listing) {
    if (copy >= 0) close(copy);
    return errnoError(ErrorCode::kCannotWrite, "cannot list", shown);
  }
  rewinddir(listing.get());
  names.clear();
  errno = 0;
  while (dirent* entry = readdir(listing.get())) {
    std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(std::move(name));
    errno = 0;
  }
  if (errno != 0) return errnoError(ErrorCode::kCannotWrite, "cannot list", shown);
  return {};
}

Error emptyFolder(int dir, const std::string& shown) {
  // A folder made read-only still has to give its names up.
  fchmod(dir, 0700);
  std::vector<std::string> names;
  if (Error error = namesIn(dir, shown, names)) return error;
  for (const std::string& name : names) {
    if (Error error = removeEntry(dir, name, shown + "/" + name)) return error;
  }
  return {};
}

}  // namespace

Error removeEntry(int dir, const std::string& name, const std::string& shown) {
  if (unlinkat(dir, name.c_str(), 0) == 0 || errno == ENOENT) return {};
  if (errno != EISDIR && errno != EPERM) return errnoError(ErrorCode::kCannotWrite, "cannot remove", shown);
  UniqueFd folder(openat(dir, name.c_str(), kFolderFlags));
  if (!folder) return errnoError(ErrorCode::kCannotWrite, "cannot remove", shown);
  if (Error error = emptyFolder(folder.get(), shown)) return error;
  if (unlinkat(dir, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
    return errnoError(ErrorCode::kCannotWrite, "cannot remove", shown);
  }
  return {};
}

Error syncTree(int dir, const std::string& shown) {
  std::vector<std::string> names;
  if (Error error = namesIn(dir, shown, names)) return error;
  for (const std::string& name : names) {
    struct stat status;
    if (fstatat(dir, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
      return errnoError(ErrorCode::kCannotWrite, "cannot sync", shown + "/" + name);
    }
    if (S_ISDIR(status.st_mode)) {
      UniqueFd folder(openat(dir, name.c_str(), kFolderFlags));
      if (!folder) return errnoError(ErrorCode::kCannotWrite, "cannot sync", shown + "/" + name);
      if (Error error = syncTree(folder.get(), shown + "/" + name)) return error;
    } else if (S_ISREG(status.st_mode)) {
      UniqueFd file(openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
      if (!file || fsync(file.get()) != 0) return writeError("cannot sync", shown + "/" + name);
    }
  }
  if (fsync(dir) != 0) return writeError("cannot sync", shown);
  return {};
}

Error writeError(const char* action, const std::string& shown) {
  if (errno == ENOSPC || errno == EDQUOT) return errnoError(ErrorCode::kNoSpace, action, shown);
  return errnoError(ErrorCode::kCannotWrite, action, shown);
}

}  // namespace drevix::update
