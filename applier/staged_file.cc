#include "applier/staged_file.h"

#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "common/error.h"

namespace drevix {
namespace {

// The old file's owner, group and mode and the entry's time. A rename
// carries them all along. Failures are let be, as a failed utime is: only
// the superuser may give a file away, and the content is what matters.
void giveAttributes(int fd, const struct stat& old, time_t newTime) {
  // Owner before mode: changing the owner may clear set-id bits.
  if (fchown(fd, old.st_uid, old.st_gid) != 0) {
  }
  fchmod(fd, old.st_mode & 07777);
  const timespec times[2] = {{newTime, 0}, {newTime, 0}};
  futimens(fd, times);
}

Error notDurable(const char* target) {
  return {ErrorCode::kCannotWrite, std::string(target) + " is in place, but its folder cannot be synced"};
}

}  // namespace

bool stagesBeside(const char* target, uint64_t size, uint64_t besideFrom, const char* tmp) {
  TargetPlace place;
  struct stat folder, tmpStatus, existing;
  if (!findTargetPlace(target, place) || fstat(place.dir.get(), &folder) != 0 || stat(tmp, &tmpStatus) != 0 ||
      folder.st_dev == tmpStatus.st_dev) {
    return false;
  }
  // Whatever is not a regular file at the target is refused by the move,
  // as it always was.
  if (fstatat(place.dir.get(), place.name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(existing.st_mode)) {
    return false;
  }
  if (size > besideFrom) return true;
  struct statvfs room;
  return statvfs(tmp, &room) == 0 && static_cast<unsigned __int128>(room.f_bavail) * room.f_frsize < size;
}

Error StagedFile::createInTmp() {
  {
    TerminatingSignalsBlocked blocked;
    if (makeTempFile(tmpPath_.data()) != 0) {
      return errnoError(ErrorCode::kCannotWrite, "cannot create a temporary file like", kTempTemplate);
    }
    if (!tmpOwner_.own(AT_FDCWD, tmpPath_.data())) {
      unlink(tmpPath_.data());
      return {ErrorCode::kCannotWrite, std::string("cannot record the temporary file ") + tmpPath_.data()};
    }
  }
  shown_ = tmpPath_.data();
  fd_ = UniqueFd(open(tmpPath_.data(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC));
  if (!fd_) return errnoError(ErrorCode::kCannotWrite, "cannot open", shown_);
  return {};
}

Error StagedFile::create(const char* target, bool beside) {
  if (beside && findTargetPlace(target, place_)) {
    sibling_ = std::make_unique<ReplaceFile>(place_.dir.get(), place_.name, target);
    if (!sibling_->create(siblingTempName, O_WRONLY | O_NOFOLLOW | O_CLOEXEC, 0600)) {
      shown_ = std::string(target) + "'s side file";
      return {};
    }
    // A folder that refuses a new file leaves /tmp, and the move's own ways.
    sibling_.reset();
  }
  return createInTmp();
}

Error StagedFile::moveFromTmp(const char* target, bool sync) {
  // A failed move leaves the temporary file to its owner, which removes it
  // unless moveIntoPlace kept it as the only complete copy, or renamed it
  // into place and then could not sync the folder.
  switch (moveIntoPlace(tmpPath_.data(), target, sync, &tmpOwner_)) {
    case kMoved: return {};
    case kMoveDamagedTarget:
      return {ErrorCode::kCannotWrite, std::string("cannot rewrite ") + target + "; the new content is kept in " +
                                           tmpPath_.data()};
    case kMoveNotDurable: return notDurable(target);
    default: return {ErrorCode::kCannotWrite, std::string("cannot put the new content at ") + target};
  }
}

Error StagedFile::putInPlace(const struct stat& old, time_t newTime, const char* target, bool sync) {
  if (sibling_) {
    giveAttributes(sibling_->fd(), old, newTime);
    bool durable = true;
    if (Error error = sibling_->replace(&durable, sync)) {
      return {ErrorCode::kCannotWrite, std::string("cannot put the new content at ") + target + ": " + error.detail()};
    }
    return durable ? Error() : notDurable(target);
  }
  giveAttributes(fd_.get(), old, newTime);
  if (!fd_.close()) return errnoError(ErrorCode::kCannotWrite, "cannot write", shown_);
  return moveFromTmp(target, sync);
}

}  // namespace drevix
