#include "applier/tempfile.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "common/copy_file.h"
#include "common/replace_file.h"
#include "common/signal_cleanup.h"
#include "common/target_place.h"
#include "common/unique_fd.h"

namespace drevix {
namespace {

constexpr char kSiblingPrefix[] = ".Drevix";
constexpr int kSiblingRandom = 6;

// Copies `size` bytes of `in` from its start to `out`. `wroteAny` tells
// whether `out` was changed at all, even when the copy fails.
bool copyContent(int in, int out, off_t size, bool& wroteAny) {
  CopyRequest request;
  request.from = in;
  request.fromOffset = 0;
  request.to = out;
  request.toOffset = 0;
  request.length = static_cast<uint64_t>(size);  // a source that became shorter fails
  uint64_t copied = 0;
  bool ok = !copyBytes(request, &copied);
  wroteAny = wroteAny || copied > 0;
  return ok;
}

// The source was renamed, removed or kept on purpose: its owner no longer
// removes it.
void giveUp(OwnedTempFile* owner) {
  if (owner) owner->disown();
}

MoveResult renamedInto(const TargetPlace& place) { return syncDirectory(place.dir.get()) ? kMoved : kMoveNotDurable; }

// Sets room aside for `size` bytes of `fd` without changing what it holds,
// so that a full disk shows before a byte of it is written over. A file
// system that cannot set room aside is let be: the rewrite goes ahead.
bool reserveRoom(int fd, off_t size) {
  if (size <= 0) return true;  // fallocate refuses an empty range
  for (;;) {
    if (fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, size) == 0) return true;
    if (errno != EINTR) return errno == EOPNOTSUPP || errno == ENOSYS;
  }
}

void randomSuffix(char* out, int length) {
  static constexpr char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  unsigned char bytes[kSiblingRandom];
  if (getrandom(bytes, sizeof bytes, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof bytes)) {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    uint64_t mix = static_cast<uint64_t>(now.tv_nsec) * 0x9E3779B97F4A7C15ull ^ static_cast<uint64_t>(getpid());
    for (unsigned char& byte : bytes) byte = static_cast<unsigned char>(mix >>= 8);
  }
  for (int i = 0; i < length; ++i) out[i] = kLetters[bytes[i] % (sizeof kLetters - 1)];
}

// The last resort, when the target's directory allows no new file: write
// the content over the existing target. The terminating signals wait until
// it is done, since an interrupted rewrite would damage the target.
MoveResult rewriteInPlace(const char* source, int in, const struct stat& sourceStatus, const TargetPlace& place,
                          OwnedTempFile* owner) {
  TerminatingSignalsBlocked blocked;
  UniqueFd out(openat(place.dir.get(), place.name.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!out) return kMoveFailed;
  struct stat targetStatus;
  int flags = fcntl(out.get(), F_GETFL);
  if (fstat(out.get(), &targetStatus) != 0 || !S_ISREG(targetStatus.st_mode) || flags < 0 ||
      fcntl(out.get(), F_SETFL, flags & ~O_NONBLOCK) != 0 || !reserveRoom(out.get(), sourceStatus.st_size)) {
    return kMoveFailed;
  }
  bool damaged = false;
  bool ok = copyContent(in, out.get(), sourceStatus.st_size, damaged);
  if (ok && targetStatus.st_size != sourceStatus.st_size) {
    damaged = true;
    ok = ftruncate(out.get(), sourceStatus.st_size) == 0;
  }
  if (ok) {
    const timespec times[2] = {sourceStatus.st_atim, sourceStatus.st_mtim};
    futimens(out.get(), times);
  }
  ok = ok && fsync(out.get()) == 0;
  ok = out.close() && ok;
  if (!ok && !damaged) return kMoveFailed;
  if (!ok) {
    // The source is now the only complete copy: keep it, but never as a
    // second set-user-ID or set-group-ID program.
    fchmod(in, sourceStatus.st_mode & 0777);
    giveUp(owner);
    return kMoveDamagedTarget;
  }
  unlink(source);
  giveUp(owner);
  return kMoved;
}

// Copies the source into a new file beside the target and renames that
// over the target.
MoveResult copyIntoPlace(const char* source, int in, const struct stat& sourceStatus, const TargetPlace& place,
                         bool sync, OwnedTempFile* owner) {
  if (sourceStatus.st_size == 0) return kMoveFailed;  // an empty copy is never put in place
  ReplaceFile sibling(place.dir.get(), place.name, place.name);
  if (sibling.create(siblingTempName, O_WRONLY | O_NOFOLLOW | O_CLOEXEC, 0600)) {
    // Only a refusal by permission calls for the rewrite in place; a full
    // disk, a read-only file system or anything else leaves the target be.
    if (errno == EACCES || errno == EPERM) return rewriteInPlace(source, in, sourceStatus, place, owner);
    return kMoveFailed;
  }
  bool unused = false;
  // Owner and mode after the content: writing may clear set-id bits.
  if (!copyContent(in, sibling.fd(), sourceStatus.st_size, unused) || sibling.takeAttributes(sourceStatus)) {
    return kMoveFailed;
  }
  sibling.takeTimes(sourceStatus);
  bool durable = false;
  if (sibling.replace(&durable, sync)) return kMoveFailed;
  unlink(source);
  giveUp(owner);
  return durable ? kMoved : kMoveNotDurable;
}

}  // namespace

std::string siblingTempName(int) {
  char suffix[kSiblingRandom];
  randomSuffix(suffix, kSiblingRandom);
  return kSiblingPrefix + std::string(suffix, kSiblingRandom);
}

int makeTempFile(char* path) {
  char name[kTempPathSize];
  std::memcpy(name, kTempTemplate, sizeof name);
  // mkstemp asks for 0600 less the umask; the mode is set outright instead
  // of changing the umask, which is the whole process's and would race with
  // other threads.
  int fd = mkstemp(name);
  if (fd < 0) return -1;
  if (fchmod(fd, 0600) != 0) {
    close(fd);
    unlink(name);
    return -1;
  }
  close(fd);
  std::memcpy(path, name, sizeof name);
  return 0;
}

MoveResult moveIntoPlace(const char* source, const char* target, bool sync, OwnedTempFile* owner) {
  TargetPlace place;
  if (!findTargetPlace(target, place)) return kMoveFailed;
  struct stat existing;
  if (fstatat(place.dir.get(), place.name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0 &&
      !S_ISREG(existing.st_mode)) {
    return kMoveFailed;  // a device, FIFO, socket or directory is never replaced
  }
  // Read (and stat) before the times of the source can change by reading.
  UniqueFd in(open(source, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  struct stat sourceStatus, dirStatus;
  if (!in || fstat(in.get(), &sourceStatus) != 0 || !S_ISREG(sourceStatus.st_mode) ||
      fstat(place.dir.get(), &dirStatus) != 0) {
    return kMoveFailed;
  }
  // A rename works within one file system only. The content must be on the
  // disk before the new name points at it, or a crash could leave the target
  // empty.
  if (sourceStatus.st_dev == dirStatus.st_dev) {
    if (sync && fsync(in.get()) != 0) return kMoveFailed;
    bool renamed;
    {
      TerminatingSignalsBlocked blocked;
      renamed = renameat(AT_FDCWD, source, place.dir.get(), place.name.c_str()) == 0;
      if (renamed) giveUp(owner);
    }
    if (renamed) return sync ? renamedInto(place) : kMoved;
  }
  return copyIntoPlace(source, in.get(), sourceStatus, place, sync, owner);
}

}  // namespace drevix
