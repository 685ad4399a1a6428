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

#include "common/signal_cleanup.h"
#include "common/target_place.h"
#include "common/unique_fd.h"

namespace drevix {
namespace {

constexpr size_t kCopyPiece = 65536;
constexpr char kSiblingPrefix[] = ".Drevix";
constexpr int kSiblingRandom = 6;
constexpr int kSiblingAttempts = 100;
using SiblingName = char[sizeof kSiblingPrefix + kSiblingRandom];

bool writeFully(int fd, const unsigned char* data, size_t size, off_t offset, bool& wroteAny) {
  while (size > 0) {
    ssize_t put = pwrite(fd, data, size, offset);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    wroteAny = true;
    data += put;
    size -= static_cast<size_t>(put);
    offset += put;
  }
  return true;
}

// Copies `size` bytes of `in` from its start to `out`. `wroteAny` tells
// whether `out` was changed at all, even when the copy fails.
bool copyContent(int in, int out, off_t size, bool& wroteAny) {
  unsigned char buffer[kCopyPiece];
  off_t done = 0;
  while (done < size) {
    ssize_t got = pread(in, buffer, sizeof buffer, done);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;  // a read error, or the source became shorter
    if (!writeFully(out, buffer, static_cast<size_t>(got), done, wroteAny)) return false;
    done += got;
  }
  return true;
}

// Syncs the directory after a rename in it. One open for search only, or
// on a file system that does not sync directories, cannot be synced; any
// other failure counts, since a crash could still undo the rename.
bool syncDirectory(const TargetPlace& place) {
  if (fsync(place.dir.get()) == 0) return true;
  return errno == EBADF || errno == EINVAL || errno == EROFS;
}

MoveResult renamedInto(const TargetPlace& place) { return syncDirectory(place) ? kMoved : kMoveNotDurable; }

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

// Creates an empty file with a fresh name beside the target, recorded for
// removal. Returns its descriptor, or an empty one with errno set.
UniqueFd createSibling(int dir, SiblingName& name, OwnedTempFile& owner) {
  std::memcpy(name, kSiblingPrefix, sizeof kSiblingPrefix - 1);
  name[sizeof name - 1] = '\0';
  for (int attempt = 0; attempt < kSiblingAttempts; ++attempt) {
    randomSuffix(name + sizeof kSiblingPrefix - 1, kSiblingRandom);
    TerminatingSignalsBlocked blocked;
    UniqueFd fd(openat(dir, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd) {
      if (owner.own(dir, name)) return fd;
      unlinkat(dir, name, 0);
      errno = ENOMEM;
      return UniqueFd();
    }
    if (errno != EEXIST) return fd;
  }
  return UniqueFd();
}

// The last resort, when the target's directory allows no new file: write
// the content over the existing target. The terminating signals wait until
// it is done, since an interrupted rewrite would damage the target.
MoveResult rewriteInPlace(const char* source, int in, const struct stat& sourceStatus, const TargetPlace& place) {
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
    forgetTempFile(AT_FDCWD, source);
    return kMoveDamagedTarget;
  }
  unlink(source);
  forgetTempFile(AT_FDCWD, source);
  return kMoved;
}

// Copies the source into a new file beside the target and renames that
// over the target.
MoveResult copyIntoPlace(const char* source, int in, const struct stat& sourceStatus, const TargetPlace& place) {
  if (sourceStatus.st_size == 0) return kMoveFailed;  // an empty copy is never put in place
  OwnedTempFile sibling;
  SiblingName name;
  UniqueFd out = createSibling(place.dir.get(), name, sibling);
  if (!out) {
    // Only a refusal by permission calls for the rewrite in place; a full
    // disk, a read-only file system or anything else leaves the target be.
    if (errno == EACCES || errno == EPERM) return rewriteInPlace(source, in, sourceStatus, place);
    return kMoveFailed;
  }
  bool unused = false;
  bool ok = copyContent(in, out.get(), sourceStatus.st_size, unused);
  // Owner before mode, and both after the content: changing the owner or
  // writing may clear set-id bits.
  if (fchown(out.get(), sourceStatus.st_uid, sourceStatus.st_gid) != 0) {
    // Only the superuser may give a file away; the copy keeps its own owner.
  }
  ok = ok && fchmod(out.get(), sourceStatus.st_mode & 07777) == 0;
  const timespec times[2] = {sourceStatus.st_atim, sourceStatus.st_mtim};
  futimens(out.get(), times);  // like a failed utime, no reason to fail the move
  ok = ok && fsync(out.get()) == 0;
  ok = out.close() && ok;
  if (!ok) return kMoveFailed;
  {
    TerminatingSignalsBlocked blocked;
    if (renameat(place.dir.get(), name, place.dir.get(), place.name.c_str()) != 0) return kMoveFailed;
    sibling.disown();
    unlink(source);
    forgetTempFile(AT_FDCWD, source);
  }
  return renamedInto(place);
}

}  // namespace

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

MoveResult moveIntoPlace(const char* source, const char* target) {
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
    if (fsync(in.get()) != 0) return kMoveFailed;
    bool renamed;
    {
      TerminatingSignalsBlocked blocked;
      renamed = renameat(AT_FDCWD, source, place.dir.get(), place.name.c_str()) == 0;
      if (renamed) forgetTempFile(AT_FDCWD, source);
    }
    if (renamed) return renamedInto(place);
  }
  return copyIntoPlace(source, in.get(), sourceStatus, place);
}

}  // namespace drevix
