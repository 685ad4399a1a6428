// The lock that keeps two runs off one installed folder, whatever state
// folders they keep their records in: a file beside the folder,
// ".NAME.drevix-lock" in its parent, held with flock(2). It lives where the
// staged tree does, so a run that may stage a tree beside the folder may
// lock it too.
//
// The parent may be writable by others (a sticky /tmp): a lock file found
// there is taken only when it is a plain file of the user running the
// update that nobody else may write, and it is never written into, so a
// name planted there can neither hold the folder nor be changed through.
#ifndef DREVIX_UPDATE_FOLDER_LOCK_H_
#define DREVIX_UPDATE_FOLDER_LOCK_H_

#include <atomic>
#include <chrono>
#include <string>

#include "common/unique_fd.h"
#include "drevix/errors.h"
#include "update/folder_path.h"

namespace drevix::update {

// How a run meets another that holds the folder's lock.
struct LockWait {
  bool wait = false;                     // false: refuse at once
  std::chrono::milliseconds timeout{0};  // how long to wait before refusing
  const std::atomic<bool>* cancel = nullptr;  // set by another thread: wait no longer (kCancelled)
};

// An exclusive hold on one folder, released when this goes (or the process
// ends, however it ends).
class FolderLock {
 public:
  FolderLock() = default;
  bool held() const { return static_cast<bool>(fd_); }

 private:
  friend Error lockFolder(const FolderPath& folder, const LockWait& wait, FolderLock& lock);
  UniqueFd fd_;
};

// The lock file's name in the folder's parent.
std::string lockName(const FolderPath& folder);

// Takes the lock of `folder`, making the lock file (mode 0600) when it is
// missing. kBusy when another run holds it and `wait` says not to wait, or
// the wait timed out; kFolderRefused when the name is taken by something
// that is not such a lock file, or is too long; kCannotWrite or kNoSpace
// when it cannot be made. The lock file stays: removing it would let two
// runs hold two different files.
Error lockFolder(const FolderPath& folder, const LockWait& wait, FolderLock& lock);

}  // namespace drevix::update

#endif  // DREVIX_UPDATE_FOLDER_LOCK_H_
