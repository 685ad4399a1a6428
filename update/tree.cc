#include "update/tree.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "common/error.h"
#include "common/folder_walk.h"
#include "common/mount_point.h"
#include "common/unique_fd.h"

namespace drevix::update {
namespace {

constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

Error mountPointError(const std::string& shown) {
  return {ErrorCode::kFolderRefused, "cannot remove " + shown + ": it is a mount point"};
}

// Removes everything in the folder `root`, going on past what cannot be
// removed, so that as little as possible is left; the first failure is
// told.
Error emptyTree(UniqueFd root, const std::string& shown) {
  FolderWalk walk(shown, ErrorCode::kCannotWrite, "cannot remove");
  // A folder made read-only still has to give its names up.
  fchmod(root.get(), 0700);
  if (Error error = walk.start(std::move(root))) return error;
  Error first;
  auto failed = [&first](Error error) {
    if (!first) first = std::move(error);
  };
  for (std::string name;;) {
    if (!walk.next(name)) {
      if (walk.depth() == 0) return first;
      if (Error error = walk.leave(name)) return first ? first : error;
      // A folder that still holds what could not be removed stays too.
      if (unlinkat(walk.dir(), name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
        failed(errnoError(ErrorCode::kCannotWrite, "cannot remove", walk.shown(name)));
      }
      continue;
    }
    if (unlinkat(walk.dir(), name.c_str(), 0) == 0 || errno == ENOENT) continue;
    const int cause = errno;
    struct stat status;
    if (fstatat(walk.dir(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT) failed(errnoError(ErrorCode::kCannotWrite, "cannot remove", walk.shown(name)));
      continue;
    }
    if (!S_ISDIR(status.st_mode)) {
      errno = cause;
      failed(errnoError(ErrorCode::kCannotWrite, "cannot remove", walk.shown(name)));
      continue;
    }
    if (Error error = walk.enter(name, status)) {
      failed(std::move(error));
      continue;
    }
    fchmod(walk.dir(), 0700);
  }
}

// The status of the folder that holds `name` in `dir`, where `name` may
// be a path, and `dir` AT_FDCWD.
bool holderStatus(int dir, const std::string& name, struct stat& status) {
  const size_t slash = name.rfind('/');
  const std::string holder = slash == std::string::npos ? "." : slash == 0 ? "/" : name.substr(0, slash);
  return fstatat(dir, holder.c_str(), &status, 0) == 0;
}

}  // namespace

Error removeEntry(int dir, const std::string& name, const std::string& shown) {
  if (unlinkat(dir, name.c_str(), 0) == 0 || errno == ENOENT) return {};
  // Only a folder is removed otherwise; for anything else, what unlink
  // said is the cause (EPERM for an immutable file, EBUSY for a mount).
  const int cause = errno;
  struct stat status, parent;
  if (fstatat(dir, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return {};
    return errnoError(ErrorCode::kCannotWrite, "cannot remove", shown);
  }
  if (!S_ISDIR(status.st_mode)) {
    errno = cause;
    return errnoError(ErrorCode::kCannotWrite, "cannot remove", shown);
  }
  if (!holderStatus(dir, name, parent)) return errnoError(ErrorCode::kCannotWrite, "cannot remove", shown);
  if (isMountPoint(dir, name, parent.st_dev, status.st_dev)) return mountPointError(shown);
  UniqueFd folder(openat(dir, name.c_str(), kFolderFlags));
  struct stat opened;
  if (!folder || fstat(folder.get(), &opened) != 0) return errnoError(ErrorCode::kCannotWrite, "cannot remove", shown);
  if (opened.st_ino != status.st_ino || opened.st_dev != status.st_dev) {
    return {ErrorCode::kChanged, shown + " changed while it was removed"};
  }
  if (isMountPoint(parent.st_dev, folder.get())) return mountPointError(shown);
  Error failure = emptyTree(std::move(folder), shown);
  if (unlinkat(dir, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT && !failure) {
    failure = errnoError(ErrorCode::kCannotWrite, "cannot remove", shown);
  }
  return failure;
}

Error syncTree(int dir, const std::string& shown) {
  FolderWalk walk(shown, ErrorCode::kCannotWrite, "cannot sync");
  if (Error error = walk.start(UniqueFd(fcntl(dir, F_DUPFD_CLOEXEC, 0)))) return error;
  for (std::string name;;) {
    if (!walk.next(name)) {
      if (fsync(walk.dir()) != 0) return writeError("cannot sync", walk.shownFolder());
      if (walk.depth() == 0) return {};
      if (Error error = walk.leave(name)) return error;
      continue;
    }
    struct stat status;
    if (fstatat(walk.dir(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
      return errnoError(ErrorCode::kCannotWrite, "cannot sync", walk.shown(name));
    }
    if (S_ISDIR(status.st_mode)) {
      if (Error error = walk.enter(name, status)) return error;
    } else if (S_ISREG(status.st_mode)) {
      UniqueFd file(openat(walk.dir(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
      if (!file || fsync(file.get()) != 0) return writeError("cannot sync", walk.shown(name));
    }
  }
}

Error writeError(const char* action, const std::string& shown) {
  if (errno == ENOSPC || errno == EDQUOT) return errnoError(ErrorCode::kNoSpace, action, shown);
  return errnoError(ErrorCode::kCannotWrite, action, shown);
}

}  // namespace drevix::update
