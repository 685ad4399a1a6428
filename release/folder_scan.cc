/*
 * Lists a folder tree as manifest entries, digesting file contents on the way. scanFolder
 * describes the root itself, hands a folder root to scanBelow, and sorts the result at the end;
 * scanBelow walks the names and calls describe for each, which calls digestFile for a file whose
 * digest the caller has not settled. A name is looked at first and opened later, so the
 * descriptor's inode and device are compared with what was seen before, and a mismatch ends the
 * scan with kChanged. The first error ends the scan.
 */
#include "release/folder_scan.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "common/error.h"
#include "common/file_stamp.h"
#include "common/folder_walk.h"
#include "common/mount_point.h"
#include "common/regular_file.h"
#include "common/unique_fd.h"

namespace drevix {
namespace {

constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// A change this close before the scan began may be followed by another in
// the same tick of the file times, which would not move the stamp.
constexpr int64_t kRacySeconds = 2;

// Passed as const, yet the walk still appends through `entries`, a reference to the caller's list.
// Both references must outlive the scan.
struct Scan {
  std::string root;
  const ScanShortcuts& shortcuts;
  int64_t began = 0;  // seconds since the epoch
  std::vector<ManifestEntry>& entries;
};

// Takes the digest and the size from the bytes read, replacing the size describe set from lstat.
// `seen` is what the name showed earlier, and `dir` is the folder the name is looked up in.
Error digestFile(const Scan& scan, int dir, const std::string& name, const std::string& shown, const struct stat& seen,
                 ManifestEntry& entry) {
  // The name may have become a FIFO or a link since it was looked at; O_NONBLOCK and O_NOFOLLOW
  // keep the open from hanging on the one or following the other.
  UniqueFd fd(openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  struct stat status;
  if (!fd || fstat(fd.get(), &status) != 0) return errnoError(ErrorCode::kNewUnreadable, "cannot read", shown);
  if (status.st_ino != seen.st_ino || status.st_dev != seen.st_dev) {
    return {ErrorCode::kChanged, shown + " changed while it was read"};
  }
  Error error = sha256OfFile(fd.get(), shown, entry.sha256, entry.size);
  if (error) return error;
  // Catches a file that grew or shrank between the fstat and the end of the read.
  if (entry.size != static_cast<uint64_t>(status.st_size))
    return {ErrorCode::kChanged, shown + " changed while it was read"};
  struct stat after;
  // The stamp must be the same before and after the read, and the change time old enough. With a
  // scan begun at second 1000, a change at 997 qualifies and one at 998 does not. Failing this is
  // no error: the digest stands, but the caller is not told a stamp to reuse.
  if (scan.shortcuts.digested && fstat(fd.get(), &after) == 0 && stampOf(after) == stampOf(status) &&
      after.st_ctim.tv_sec < scan.began - kRacySeconds) {
    scan.shortcuts.digested(entry.path, stampOf(after));
  }
  return {};
}

// The entry of `name` in `dir`, which lstat showed as `status`. A file is
// read only when `read`.
Error describe(const Scan& scan, int dir, const std::string& name, const std::string& relative,
               const std::string& shown, const struct stat& status, bool read, ManifestEntry& entry) {
  entry.path = relative;
  // Keeps the permission, set-id and sticky bits and drops the file type.
  entry.mode = status.st_mode & 07777;
  if (S_ISDIR(status.st_mode)) {
    entry.type = EntryType::kFolder;
  } else if (S_ISREG(status.st_mode)) {
    entry.type = EntryType::kFile;
    entry.size = static_cast<uint64_t>(status.st_size);
    // With `read` false the entry keeps its size from lstat and a zero digest, and `settled` is
    // not asked.
    if (read && (!scan.shortcuts.settled || !scan.shortcuts.settled(relative, status, entry))) {
      if (Error error = digestFile(scan, dir, name, shown, status, entry)) return error;
    }
  } else if (S_ISLNK(status.st_mode)) {
    entry.type = EntryType::kLink;
    entry.mode = 0;
    // One byte more than PATH_MAX, because readlinkat cuts a long target silently: a length that
    // fills the buffer may be a cut one and is refused.
    char target[PATH_MAX + 1];
    ssize_t length = readlinkat(dir, name.c_str(), target, sizeof target);
    if (length <= 0 || static_cast<size_t>(length) >= sizeof target) {
      return errnoError(ErrorCode::kNewUnreadable, "cannot read the link", shown);
    }
    entry.link.assign(target, static_cast<size_t>(length));
  } else {
    entry.type = EntryType::kOther;
    entry.mode = 0;
  }
  return {};
}

// Everything below the folder `scan.root`, which lstat showed as `seen`.
Error scanBelow(const Scan& scan, const struct stat& seen) {
  UniqueFd root(open(scan.root.c_str(), kFolderFlags));
  struct stat opened;
  if (!root || fstat(root.get(), &opened) != 0) {
    return errnoError(ErrorCode::kNewUnreadable, "cannot read the folder", scan.root);
  }
  // The root was described from an lstat of its path; this makes sure the folder opened is that
  // same one before anything in it is listed.
  if (opened.st_ino != seen.st_ino || opened.st_dev != seen.st_dev) {
    return {ErrorCode::kChanged, scan.root + " changed while it was read"};
  }
  FolderWalk walk(scan.root, ErrorCode::kNewUnreadable, "cannot read the folder");
  if (Error error = walk.start(std::move(root))) return error;
  for (std::string name;;) {
    // No further name means the current folder is finished: at depth 0 that is the root and the
    // scan is complete, otherwise the walk goes back up to the parent.
    if (!walk.next(name)) {
      if (walk.depth() == 0) return {};
      if (Error error = walk.leave(name)) return error;
      continue;
    }
    const std::string relative = walk.relative(name);
    const std::string shown = walk.shown(name);
    struct stat status;
    if (fstatat(walk.dir(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
      return errnoError(ErrorCode::kNewUnreadable, "cannot read", shown);
    }
    // Settled before describe runs, so that a file mounted over a name is not opened or read.
    const bool mounted = isMountPoint(walk.dir(), name, walk.device(), status.st_dev);
    if (mounted && !scan.shortcuts.mounted) {
      return {ErrorCode::kNewUnreadable, shown + " is a mount point, which a scan does not go into"};
    }
    // Nothing this deep can be in a release: the first path too long is
    // listed, and the rest below it costs nothing, however deep it goes.
    const bool listable = relative.size() <= kMaxPathBytes;
    ManifestEntry entry;
    if (Error error = describe(scan, walk.dir(), name, relative, shown, status, listable && !mounted, entry)) {
      return error;
    }
    scan.entries.push_back(std::move(entry));
    if (mounted) {
      scan.shortcuts.mounted(relative);
    } else if (S_ISDIR(status.st_mode) && listable) {
      if (Error error = walk.enter(name, status)) return error;
    }
  }
}

}  // namespace

Error scanFolder(const std::string& root, std::vector<ManifestEntry>& entries, const ScanShortcuts& shortcuts) {
  // After an error the list may hold the entries found so far, so a caller must not use it then.
  entries.clear();
  // The clock is read before any file is looked at, so that a change made during the scan counts
  // as recent.
  Scan scan{root, shortcuts, static_cast<int64_t>(time(nullptr)), entries};
  struct stat status;
  if (lstat(root.c_str(), &status) != 0) return errnoError(ErrorCode::kNewUnreadable, "cannot read", root);
  ManifestEntry top;
  // The root goes through the same path as any name, so a root that is a file is digested and
  // becomes the single entry "."; one that is a symbolic link is listed as a link and not entered.
  if (Error error = describe(scan, AT_FDCWD, root, ".", root, status, true, top)) return error;
  entries.push_back(std::move(top));
  if (S_ISDIR(status.st_mode)) {
    if (Error error = scanBelow(scan, status)) return error;
  }
  // Depth first by names is not byte order of whole paths ("a/b" and "a-c").
  std::sort(entries.begin(), entries.end(),
            [](const ManifestEntry& a, const ManifestEntry& b) { return pathBefore(a.path, b.path); });
  return {};
}

}  // namespace drevix
