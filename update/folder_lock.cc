/*
 * Takes an exclusive lock on a file beside the installed folder. lockFolder opens the parent,
 * openLock makes or finds the file there and checks it, and lockBefore waits for the lock. The
 * FolderLock receives the descriptor only once all of this has succeeded, and must be kept for as
 * long as the folder is worked on.
 */
#include "update/folder_lock.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/error.h"
#include "common/lock_wait.h"
#include "common/name_text.h"
#include "update/tree.h"

namespace drevix::update {
namespace {

constexpr std::chrono::milliseconds kLockPoll{20};

// What is wrong with the file found under the lock's name; empty when it
// is a lock this user may take.
std::string refusalOf(const struct stat& status) {
  if (!S_ISREG(status.st_mode)) return "is not a file";
  if (status.st_uid != geteuid()) return "belongs to user " + std::to_string(status.st_uid);
  if (status.st_mode & (S_IWGRP | S_IWOTH)) return "may be written by other users";
  // A hard link to one of the user's own files passes the checks above; only the link count shows
  // it.
  if (status.st_nlink != 1) return "has other names";
  return {};
}

// The lock file, made or found, open for flock only.
Error openLock(int parent, const std::string& name, const std::string& shown, UniqueFd& fd) {
  // O_NONBLOCK keeps a FIFO left under this name from blocking the open, since the type is checked
  // only afterwards.
  const int flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  // O_EXCL fails with EEXIST on a symbolic link too, even a dangling one; the second open then
  // gives ELOOP.
  fd.reset(openat(parent, name.c_str(), flags | O_CREAT | O_EXCL, 0600));
  if (!fd && errno == EEXIST) fd.reset(openat(parent, name.c_str(), flags));
  if (!fd && errno == ELOOP)
    return {ErrorCode::kFolderRefused, quotedName(shown) + " is a symbolic link, not a lock; remove it"};
  if (!fd) return writeError("cannot make the lock", shown);
  struct stat status;
  if (fstat(fd.get(), &status) != 0) return errnoError(ErrorCode::kCannotWrite, "cannot look at the lock", shown);
  std::string refusal = refusalOf(status);
  if (!refusal.empty()) {
    fd.reset();
    return {ErrorCode::kFolderRefused, quotedName(shown) + " is not this user's lock: it " + refusal + "; remove it"};
  }
  return {};
}

}  // namespace

std::string lockName(const FolderPath& folder) { return "." + folder.name + ".drevix-lock"; }

Error lockFolder(const FolderPath& folder, const LockWait& wait, FolderLock& lock) {
  const std::string name = lockName(folder);
  const std::string shown = (folder.parent == "/" ? "" : folder.parent) + "/" + name;
  // lockName adds 13 bytes: where NAME_MAX is 255, a folder name of 242 bytes still fits and one
  // of 243 is refused.
  if (name.size() > NAME_MAX) {
    return {ErrorCode::kFolderRefused, quotedName(folder.full()) + ": the name is too long to lock the folder"};
  }
  UniqueFd parent(open(folder.parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!parent) return errnoError(ErrorCode::kCannotWrite, "cannot open", folder.parent);
  UniqueFd fd;
  if (Error error = openLock(parent.get(), name, shown, fd)) return error;
  const auto deadline = std::chrono::steady_clock::now() + (wait.wait ? wait.timeout : std::chrono::milliseconds{0});
  Error error = lockBefore(fd.get(), deadline, kLockPoll, shown, wait.cancel);
  if (error.code() == ErrorCode::kBusy) {
    return {ErrorCode::kBusy,
            "another run is updating " + quotedName(folder.full()) + " (it holds " + quotedName(shown) + ")"};
  }
  if (error) return error;
  lock.fd_ = std::move(fd);
  return {};
}

}  // namespace drevix::update
