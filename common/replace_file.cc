/*
 * Writes a file's replacement under a side name and moves it into place by a rename within one
 * directory. A caller creates the side file, fills it and sets its attributes through the open
 * descriptor, then ends with replace or createTarget, which sync, close and rename it. Until that
 * rename succeeds, the owned record stays in force, so an early return on error leaves the removal
 * to it.
 */
#include "common/replace_file.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "common/error.h"
#include "common/write_all.h"

namespace drevix {

constexpr int kSideAttempts = 100;

ReplaceFile::ReplaceFile(int dir, std::string name, std::string shown)
    : dir_(dir), name_(std::move(name)), shown_(std::move(shown)) {}

// Only a taken name (EEXIST) moves on to the next attempt; any other failure ends the search at
// once. errno is saved around the building of the message, which may change it.
Error ReplaceFile::create(const SideNamer& namer, int flags, mode_t mode) {
  for (int attempt = 0; attempt < kSideAttempts; ++attempt) {
    std::string tried = namer(attempt);
    int made = owned_.create(dir_, tried.c_str(), flags, mode);
    if (made < 0 && errno == EEXIST) continue;
    if (made < 0) {
      int saved = errno;
      Error error = errnoError(ErrorCode::kCannotWrite, "cannot create a file beside", shown_);
      errno = saved;
      return error;
    }
    side_ = std::move(tried);
    fd_ = UniqueFd(made);
    return {};
  }
  return {ErrorCode::kCannotWrite, "cannot find a free name beside " + shown_};
}

// A refused owner (EPERM) falls back to the group alone, where a uid of -1 means "leave as is"; a
// refused group is let be too. The mask drops the file type from the mode: 0100644 becomes 0644.
Error ReplaceFile::takeAttributes(const struct stat& old) {
  if (fchown(fd_.get(), old.st_uid, old.st_gid) != 0) {
    if (errno != EPERM) return errnoError(ErrorCode::kCannotWrite, "cannot set the owner of", shown_);
    if (fchown(fd_.get(), static_cast<uid_t>(-1), old.st_gid) != 0 && errno != EPERM) {
      return errnoError(ErrorCode::kCannotWrite, "cannot set the group of", shown_);
    }
  }
  // After fchown, which would clear the set-user-ID and set-group-ID bits.
  if (fchmod(fd_.get(), old.st_mode & 07777) != 0) {
    return errnoError(ErrorCode::kCannotWrite, "cannot set the mode of", shown_);
  }
  return {};
}

// Call after the last write, which would set the modification time anew, and before flush closes
// the descriptor.
void ReplaceFile::takeTimes(const struct stat& old) {
  const timespec times[2] = {old.st_atim, old.st_mtim};
  futimens(fd_.get(), times);
}

Error ReplaceFile::write(const uint8_t* data, size_t size) {
  if (!writeAll(fd_.get(), data, size)) return errnoError(ErrorCode::kCannotWrite, "cannot write", shown_);
  return {};
}

Error ReplaceFile::flush(bool sync) {
  // A failed sync skips the close and leaves the descriptor with fd_. Otherwise release() gives it
  // up first, so that it is not closed a second time.
  if ((sync && fsync(fd_.get()) != 0) || close(fd_.release()) != 0) {
    return errnoError(ErrorCode::kCannotWrite, "cannot write", shown_);
  }
  return {};
}

// Call only once the rename is done: from here on the object no longer removes anything.
bool ReplaceFile::settle(bool sync) {
  side_.clear();
  owned_.disown();
  return !sync || syncDirectory(dir_);
}

Error ReplaceFile::replace(bool* durable, bool sync) {
  // Empty when the caller has already flushed.
  if (fd_) {
    Error error = flush(sync);
    if (error) return error;
  }
  TerminatingSignalsBlocked blocked;
  if (renameat(dir_, side_.c_str(), dir_, name_.c_str()) != 0) {
    return errnoError(ErrorCode::kCannotWrite, "cannot rename a file over", shown_);
  }
  bool synced = settle(sync);
  if (durable) *durable = synced;
  return {};
}

// Flushes unconditionally, so the descriptor must still be open, unlike in replace.
Error ReplaceFile::createTarget(bool& taken) {
  Error error = flush();
  if (error) return error;
  bool moved = renameat2(dir_, side_.c_str(), dir_, name_.c_str(), RENAME_NOREPLACE) == 0;
  if (!moved && (errno == EINVAL || errno == ENOSYS)) {
    // A file system without RENAME_NOREPLACE: a hard link refuses a taken
    // name just as well.
    moved = linkat(dir_, side_.c_str(), dir_, name_.c_str(), 0) == 0;
    if (moved) unlinkat(dir_, side_.c_str(), 0);
  }
  if (!moved) {
    // errno is that of the last call tried, renameat2 or linkat, and is read before the message is
    // built.
    taken = errno == EEXIST;
    return errnoError(ErrorCode::kCannotWrite, "cannot rename a file over", shown_);
  }
  settle();
  return {};
}

bool syncDirectory(int dir) {
  if (fsync(dir) == 0) return true;
  return errno == EBADF || errno == EINVAL || errno == EROFS;
}

}  // namespace drevix
