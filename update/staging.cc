/*
 * Builds the tree of a new release in a hidden folder beside the installed one and swaps the two
 * by a rename. Staging::open finds or makes that folder and proves it belongs to this user and
 * product before leaving a marker in it. The placing methods then reach their target through
 * openParent, which walks down from the open root one name at a time and crosses neither symbolic
 * links nor mount points. Afterwards sync, switchOver, markOld and removeOld run in that order;
 * the last two refuse to work until the switch is done. firstInstall_ decides whether there is an
 * old release to exchange, mark and remove.
 */
#include "update/staging.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/fs.h>
#include <pwd.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "common/copy_file.h"
#include "common/directory.h"
#include "common/error.h"
#include "common/file_stamp.h"
#include "common/name_text.h"
#include "common/mount_point.h"
#include "common/replace_file.h"
#include "update/relative_path.h"
#include "update/tree.h"

namespace drevix::update {
namespace {

// O_NOFOLLOW makes the open fail when the name itself is a symbolic link, so a walk that opens one
// name at a time with these flags can't be led out of the tree.
constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// A failed read is reported with the caller's `unreadable` code, so that trouble with the source
// can be told apart from trouble with the staged tree.
Error copyBytes(int from, int to, const std::string& shown, ErrorCode unreadable) {
  CopyRequest request;
  request.from = from;
  request.to = to;
  request.unreadable = unreadable;
  request.readAction = "cannot read the file for " + shown;
  request.writeAction = "cannot copy into " + shown;
  return drevix::copyBytes(request);
}

// "user NAME", or "user UID" for one the password database does not know.
std::string userName(uid_t uid) {
  std::vector<char> buffer(16384);
  passwd entry, *found = nullptr;
  // The name found points into `buffer`, so the text is built before the buffer goes. A failed
  // lookup, one that needs more room included, falls back to the number.
  if (getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr) {
    return std::string("user ") + found->pw_name;
  }
  return "user " + std::to_string(uid);
}

// The mask drops the file type: a folder's 040775 gives "0775". Four octal digits and the
// terminator fit in the eight bytes.
std::string modeText(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

// True when the open folder `dir` holds nothing.
bool isEmptyFolder(int dir) {
  std::vector<std::string> names;
  // A listing that fails counts as not empty, so a folder nobody could look into is never taken
  // for an unfinished tree.
  return !namesInFolder(dir, ErrorCode::kCannotWrite, "cannot list", "the staged tree", names) && names.empty();
}

// Why the marker a staged tree holds does not make it this user's for
// `product`; empty when it does.
std::string markerNotOurs(const FoundMarker& found, const std::string& product) {
  const std::string whose = std::string("a folder whose ") + kFolderMarkerName;
  if (found.state == MarkerState::kDamaged) return whose + " is none an update wrote (" + found.why + ")";
  if (found.status.st_uid != geteuid()) return whose + " is of " + userName(found.status.st_uid);
  // 022 are the write bits of group and others: mode 0664 leaves 020 and is refused, 0644 leaves 0
  // and passes. A marker others can write proves nothing about who staged the tree.
  if (found.status.st_mode & 022) {
    return whose + " others may write to (mode " + modeText(found.status.st_mode) + ")";
  }
  if (found.marker.product != product) {
    return "a tree staged for " + quotedName(found.marker.product) + ", not for " + quotedName(product);
  }
  return {};
}

// Whether the entry `name` in `parent` is a staged tree that this user's
// update may take: empty when it is, with the tree open in `root`, else
// why not. With `product`, the tree must hold this user's marker naming
// it, or nothing at all (`empty`: a run killed as it made the tree).
std::string notOurs(int parent, const std::string& name, dev_t device, const std::string* product, UniqueFd& root,
                    bool& empty) {
  struct stat seen;
  // The name is looked at before it is opened, so that a link, a file or a mount point is refused
  // with its own reason and without being opened.
  if (fstatat(parent, name.c_str(), &seen, AT_SYMLINK_NOFOLLOW) != 0) {
    return std::string("gone: ") + std::strerror(errno);
  }
  if (S_ISLNK(seen.st_mode)) return "a symbolic link of " + userName(seen.st_uid) + ", not a staged tree";
  if (!S_ISDIR(seen.st_mode)) return "a file of " + userName(seen.st_uid) + ", not a staged tree";
  if (isMountPoint(parent, name, device, seen.st_dev)) return "a mount point, not a staged tree";
  root.reset(openat(parent, name.c_str(), kFolderFlags));
  struct stat status;
  if (!root || fstat(root.get(), &status) != 0) {
    return std::string("a folder that cannot be opened: ") + std::strerror(errno);
  }
  // Between the look and the open another folder may have taken the name. The same inode and
  // device show that the checks above were made on the folder now open; those below use the open
  // one.
  if (status.st_ino != seen.st_ino || status.st_dev != seen.st_dev) return "a folder that was replaced meanwhile";
  if (status.st_uid != geteuid()) {
    return "a folder of " + userName(status.st_uid) + ", not of " + userName(geteuid()) + ", who runs the update";
  }
  if (status.st_mode & 022) return "a folder that others may write to (mode " + modeText(status.st_mode) + ")";
  // Without a product the caller has just made the folder itself, and no marker can be in it yet.
  if (!product) return {};
  FoundMarker found = readMarker(root.get());
  if (found.state == MarkerState::kNone) {
    // A run killed between making the folder and writing its marker leaves it empty, and that is
    // accepted. Anything in it without a marker may be someone's data, so it is refused.
    empty = isEmptyFolder(root.get());
    if (empty) return {};
    return std::string("a folder without the ") + kFolderMarkerName + " an update gives the trees it stages";
  }
  return markerNotOurs(found, *product);
}

Error refusedTree(const std::string& shown, const std::string& why) {
  // `why` completes the sentence "PATH is ...", which is why the reasons from notOurs begin with
  // words such as "a mount point" or "gone".
  return {ErrorCode::kFolderRefused,
          shown + " is " + why + "; it is left as it is: remove it or move it away, then run the update again"};
}

Error applyAttributes(int fd, const struct stat& now, const FileAttributes& wanted, const std::string& shown) {
  // `now` has to be the current status of `fd`: the owner is changed only where it differs, so a
  // user without the right to give files away can still place files that are already owned as
  // wanted.
  if ((now.st_uid != wanted.owner || now.st_gid != wanted.group) && fchown(fd, wanted.owner, wanted.group) != 0) {
    return errnoError(ErrorCode::kCannotWrite, "cannot set the owner of", shown);
  }
  // After fchown, which clears the set-user-ID and set-group-ID bits.
  if (fchmod(fd, wanted.mode & 07777) != 0) return errnoError(ErrorCode::kCannotWrite, "cannot set the mode of", shown);
  return {};
}

bool sameAttributes(const struct stat& status, const FileAttributes& wanted) {
  // Only the permission, set-ID and sticky bits are compared; the file type in st_mode would
  // otherwise make equal modes differ.
  return (status.st_mode & 07777) == (wanted.mode & 07777) && status.st_uid == wanted.owner &&
         status.st_gid == wanted.group;
}

// A file with more than one name: a kept file linked to the installed one,
// or to a file outside the folder that shares its inode. Writing it, or
// changing its mode or owner, would change the others with it.
bool isLinked(const struct stat& status) { return S_ISREG(status.st_mode) && status.st_nlink > 1; }

// Puts at `name` in `dir` a file of its own with the content of `from`,
// the file there now, in place of that name.
Error replaceByCopy(int dir, const std::string& name, int from, const std::string& shown, UniqueFd& copy) {
  // `from` stays readable once its name is gone, because the open descriptor keeps the inode. The
  // other names of that inode keep the old file untouched.
  if (unlinkat(dir, name.c_str(), 0) != 0) return errnoError(ErrorCode::kCannotWrite, "cannot remove", shown);
  copy.reset(openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!copy) return writeError("cannot make", shown);
  // FICLONE lets the new file share the old one's blocks where the file system can do that; where
  // it fails, the bytes are copied from the start.
  if (ioctl(copy.get(), FICLONE, from) == 0) return {};
  if (lseek(from, 0, SEEK_SET) != 0) return errnoError(ErrorCode::kCannotWrite, "cannot read", shown);
  return copyBytes(from, copy.get(), shown, ErrorCode::kOldUnreadable);
}

Error mountPointError(const std::string& shown) {
  return {ErrorCode::kFolderRefused, shown + " is a mount point: nothing is written there"};
}

// Removes the staged tree `name` in `parent` with its marker last: a tree
// that cannot be removed wholly (an immutable file in it, say) is still
// known by the next run as this user's, and tried again.
Error removeStagedTree(int parent, const std::string& name, const std::string& shown) {
  // If the folder can't be opened, the loop is skipped and removeEntry at the end deals with
  // whatever is at the name.
  UniqueFd root(openat(parent, name.c_str(), kFolderFlags));
  if (root) {
    std::vector<std::string> names;
    if (Error error = namesInFolder(root.get(), ErrorCode::kCannotWrite, "cannot list", shown, names)) return error;
    Error first;
    for (const std::string& found : names) {
      if (found == kFolderMarkerName) continue;
      Error error = removeEntry(root.get(), found, shown + "/" + found);
      // One entry that fails doesn't stop the others from being removed; the first error is the
      // one reported.
      if (error && !first) first = error;
    }
    // Returning here leaves both the marker and the folder in place, and notOurs needs that marker
    // to accept the tree next time.
    if (first) return first;
  }
  return removeEntry(parent, name, shown);
}

}  // namespace

// `staging` is set only on success. On an error the half-made object is dropped with its
// descriptors, and a tree that was already there isn't removed.
Error Staging::open(const std::string& folder, const ReleaseMarker& marker, std::unique_ptr<Staging>& staging) {
  std::unique_ptr<Staging> made(new Staging);
  if (Error error = resolveFolder(folder, made->folder_)) return error;
  made->marker_ = marker;
  made->stagingName_ = "." + made->folder_.name + ".drevix-staging";
  // The affixes add 16 characters: "app" becomes ".app.drevix-staging", 19 long. With a NAME_MAX
  // of 255 the folder's own name may have up to 239.
  if (made->stagingName_.size() > NAME_MAX) {
    return {ErrorCode::kFolderRefused, made->folder_.full() + ": the name is too long to stage a new tree beside it"};
  }
  made->parent_.reset(::open(made->folder_.parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  struct stat parent;
  if (!made->parent_ || fstat(made->parent_.get(), &parent) != 0) {
    return errnoError(ErrorCode::kCannotWrite, "cannot open", made->folder_.parent);
  }
  // The parent's device is the reference for the mount point checks: the rename in switchOver
  // can't cross file systems.
  made->device_ = parent.st_dev;
  if (Error error = made->checkFolder()) return error;

  const int dir = made->parent_.get();
  const std::string shownStaging = made->stagingPath();
  // The name taken already is the sign of a tree left there, with no
  // moment between a look and the making for another user to fill.
  const bool fresh = mkdirat(dir, made->stagingName_.c_str(), 0700) == 0;
  // errno is still mkdirat's here, as nothing runs between the two. EEXIST is no failure yet:
  // notOurs decides whether the tree found may be taken.
  if (!fresh && errno != EEXIST) return writeError("cannot make", shownStaging);
  bool empty = false;
  std::string why =
      notOurs(dir, made->stagingName_, made->device_, fresh ? nullptr : &marker.product, made->root_, empty);
  if (!why.empty()) return refusedTree(shownStaging, why);
  // Only a tree that was there with a valid marker counts as resumed; an empty leftover is treated
  // like a new one.
  made->resumed_ = !fresh && !empty;
  // The marker is written before anything is staged, so a run stopped later leaves a tree that the
  // next can recognise. On a resumed tree it is written again, for the release staged now.
  if (Error error = writeMarker(made->root_.get(), shownStaging, marker, geteuid(), getegid(), false)) {
    // AT_REMOVEDIR removes only an empty folder, so this undoes the mkdirat above and can't delete
    // content.
    if (fresh) unlinkat(dir, made->stagingName_.c_str(), AT_REMOVEDIR);
    return error;
  }
  staging = std::move(made);
  return {};
}

// Needs no Staging object, but builds the same name as open and applies the same checks, always
// with the product. Finding nothing at the name is success.
Error Staging::discardLeftover(const std::string& folder, const std::string& product) {
  FolderPath place;
  if (Error error = resolveFolder(folder, place)) return error;
  const std::string name = "." + place.name + ".drevix-staging";
  // open refuses to stage under a name this long, so no run can have left a tree there.
  if (name.size() > NAME_MAX) return {};
  UniqueFd parent(::open(place.parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  struct stat parentStatus, status;
  if (!parent || fstat(parent.get(), &parentStatus) != 0) return errnoError(ErrorCode::kCannotWrite, "cannot open", place.parent);
  if (fstatat(parent.get(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) return {};
  const std::string shown = place.parent == "/" ? "/" + name : place.parent + "/" + name;
  UniqueFd root;
  bool empty = false;
  std::string why = notOurs(parent.get(), name, parentStatus.st_dev, &product, root, empty);
  if (!why.empty()) return refusedTree(shown, why);
  // removeStagedTree opens the folder for itself, so the descriptor used for the checks is closed
  // first.
  root.reset();
  if (Error error = removeStagedTree(parent.get(), name, shown)) {
    return {error.code(), error.detail() + "; what an earlier run left stays at " + shown};
  }
  return {};
}

// Sets firstInstall_ as well as checking. It runs in open and again in switchOver, since the
// folder may change while the tree is being staged.
Error Staging::checkFolder() {
  struct stat status;
  const std::string shown = folder_.full();
  if (fstatat(parent_.get(), folder_.name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
    // Only ENOENT means a first install; any other failure says nothing about whether the folder
    // exists, so it ends the run.
    if (errno != ENOENT) return errnoError(ErrorCode::kFolderRefused, "cannot look at", shown);
    firstInstall_ = true;
    return {};
  }
  firstInstall_ = false;
  // A rename acts on the link itself: the exchange would replace the link and leave the folder it
  // leads to as it was.
  if (S_ISLNK(status.st_mode)) {
    return {ErrorCode::kFolderRefused, shown + " is a symbolic link: give the folder it leads to"};
  }
  if (!S_ISDIR(status.st_mode)) return {ErrorCode::kFolderRefused, shown + " is not a folder"};
  if (isMountPoint(parent_.get(), folder_.name, device_, status.st_dev)) {
    return {ErrorCode::kFolderRefused, shown + " is a mount point: it cannot be exchanged with a new tree in one step"};
  }
  return {};
}

std::string Staging::stagingPath() const {
  // The case of "/" avoids a doubled slash: "/.app.drevix-staging" rather than
  // "//.app.drevix-staging".
  return folder_.parent == "/" ? "/" + stagingName_ : folder_.parent + "/" + stagingName_;
}

std::string Staging::shown(const std::string& path) const {
  return path.empty() ? stagingPath() : stagingPath() + "/" + path;
}

// Opens the folder that holds the last name of `path`. For "a/b/c" it opens a, then b within it,
// and returns b in `dir` and "c" in `name`; for "c" alone `dir` is the tree's root. With `make`,
// folders not there yet are made on the way.
Error Staging::openParent(const std::string& path, bool make, UniqueFd& dir, std::string& name, bool* missing) const {
  std::vector<std::string> names;
  if (Error error = splitRelativePath(path, names)) return error;
  // A duplicate, because `dir` is replaced at each step and closed by the caller, while root_ has
  // to stay open.
  dir.reset(fcntl(root_.get(), F_DUPFD_CLOEXEC, 0));
  if (!dir) return errnoError(ErrorCode::kCannotWrite, "cannot open", stagingPath());
  std::string reached = stagingPath();
  for (size_t at = 0; at + 1 < names.size(); ++at) {
    reached += "/" + names[at];
    // EEXIST is accepted whatever holds the name; the open that follows fails unless it is a real
    // folder. Mode 0700 keeps others out while the tree is being filled.
    if (make && mkdirat(dir.get(), names[at].c_str(), 0700) != 0 && errno != EEXIST) {
      return writeError("cannot make", reached);
    }
    UniqueFd next(openat(dir.get(), names[at].c_str(), kFolderFlags));
    // A caller that passes `missing` gets success with `name` unset, so it must test the flag
    // before using either result.
    if (!next && errno == ENOENT && missing) {
      *missing = true;
      return {};
    }
    if (!next) return errnoError(ErrorCode::kCannotWrite, "cannot open the folder", reached);
    // Checked on the folder opened, not on its name, so a later change of the name can't alter the
    // answer.
    if (isMountPoint(device_, next.get())) return mountPointError(reached);
    dir = std::move(next);
  }
  name = names.back();
  return {};
}

// A folder already there keeps its content, which lets a resumed run go on with it. Anything else
// at the name, a link to a folder included, is removed first.
Error Staging::makeFolder(const std::string& path) {
  UniqueFd dir;
  std::string name;
  if (Error error = openParent(path, true, dir, name)) return error;
  struct stat status;
  if (fstatat(dir.get(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(status.st_mode)) return {};
  if (Error error = removeEntry(dir.get(), name, shown(path))) return error;
  if (mkdirat(dir.get(), name.c_str(), 0700) != 0) return writeError("cannot make", shown(path));
  return {};
}

// Opens the file for reading and writing without truncating it, so bytes from an earlier run are
// still there to resume from; a caller starting over has to deal with them itself.
Error Staging::openFile(const std::string& path, UniqueFd& file) {
  UniqueFd dir;
  std::string name;
  if (Error error = openParent(path, true, dir, name)) return error;
  // The name may hold a device or a pipe: O_NONBLOCK keeps the open from waiting on it, and
  // O_NOCTTY keeps a terminal from becoming the process's own.
  const int flags = O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  file.reset(openat(dir.get(), name.c_str(), flags));
  struct stat status;
  // A file with a second name is not reused: writing into it would change the installed file it
  // may be linked to.
  if (file && fstat(file.get(), &status) == 0 && S_ISREG(status.st_mode) && !isLinked(status) &&
      !isMountPoint(device_, file.get())) {
    return {};
  }
  // Not a file of the staged tree's own: it goes, and a new one is begun.
  file.reset();
  if (Error error = removeEntry(dir.get(), name, shown(path))) return error;
  file.reset(openat(dir.get(), name.c_str(), flags | O_CREAT | O_EXCL, 0600));
  if (!file) return writeError("cannot make", shown(path));
  return {};
}

// Success with `moved` false means the source is on another file system: nothing was placed, what
// stood at `path` is gone, and the caller has to bring the content in another way.
Error Staging::moveIn(int fromDir, const std::string& fromName, const std::string& path, bool& moved) {
  moved = false;
  if (!isPlainName(fromName)) return {ErrorCode::kInvalidArgument, "not one name: \"" + fromName + "\""};
  UniqueFd dir;
  std::string name;
  if (Error error = openParent(path, true, dir, name)) return error;
  if (Error error = removeEntry(dir.get(), name, shown(path))) return error;
  // The rename carries the inode over with its own mode and owner; wanted attributes have to be
  // set separately.
  if (renameat(fromDir, fromName.c_str(), dir.get(), name.c_str()) == 0) {
    moved = true;
    return {};
  }
  if (errno == EXDEV) return {};
  return errnoError(ErrorCode::kCannotWrite, "cannot move a file to", shown(path));
}

// Tries the cheapest way first: a hard link, then a clone, then a copy of the bytes. `placed`,
// when given, tells which it was, with the stamps of the source and of the placed file.
Error Staging::placeFrom(int fromDir, const std::string& fromName, const std::string& path,
                         const FileAttributes& attributes, Placed* placed, ErrorCode unreadable) {
  if (!isPlainName(fromName)) return {ErrorCode::kInvalidArgument, "not one name: \"" + fromName + "\""};
  UniqueFd from(openat(fromDir, fromName.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  struct stat old;
  if (!from || fstat(from.get(), &old) != 0) return errnoError(unreadable, "cannot open", fromName);
  // Checked on the open descriptor, so the file examined is the very one a clone or copy reads.
  if (!S_ISREG(old.st_mode)) return {unreadable, fromName + " is not a regular file"};
  UniqueFd dir;
  std::string name;
  if (Error error = openParent(path, true, dir, name)) return error;
  if (Error error = removeEntry(dir.get(), name, shown(path))) return error;

  // A link shares the inode, mode and owner included, so it serves only when those are already as
  // wanted; changing them later would change the source too. If linking fails for whatever reason,
  // the file is cloned or copied.
  if (sameAttributes(old, attributes) && linkat(fromDir, fromName.c_str(), dir.get(), name.c_str(), 0) == 0) {
    struct stat linked;
    // The name may have been given to another file since it was opened.
    if (fstatat(dir.get(), name.c_str(), &linked, AT_SYMLINK_NOFOLLOW) == 0 && linked.st_ino == old.st_ino &&
        linked.st_dev == old.st_dev) {
      // Source and staged file are one inode here, so both stamps are the same. They come from the
      // status after linking, since a new link changes the inode's link count and change time.
      if (placed) *placed = {Placement::kLinked, stampOf(linked), stampOf(linked)};
      return {};
    }
    // The link leads to some other file, so it is dropped; the copy below reads from the
    // descriptor opened earlier.
    if (unlinkat(dir.get(), name.c_str(), 0) != 0) return errnoError(ErrorCode::kCannotWrite, "cannot remove", shown(path));
  }
  UniqueFd to(openat(dir.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!to) return writeError("cannot make", shown(path));
  bool cloned = ioctl(to.get(), FICLONE, from.get()) == 0;
  if (!cloned) {
    if (Error error = copyBytes(from.get(), to.get(), shown(path), unreadable)) return error;
  }
  struct stat made;
  if (fstat(to.get(), &made) != 0) return errnoError(ErrorCode::kCannotWrite, "cannot look at", shown(path));
  // Set after the content is written, because a write can clear the set-ID bits.
  if (Error error = applyAttributes(to.get(), made, attributes, shown(path))) return error;
  if (placed) {
    struct stat source;
    // Both are looked at again: the source after it was read, so a caller can compare it with an
    // earlier stamp, and the new file after its owner and mode were changed.
    if (fstat(from.get(), &source) != 0 || fstat(to.get(), &made) != 0) {
      return errnoError(ErrorCode::kCannotWrite, "cannot look at", shown(path));
    }
    *placed = {cloned ? Placement::kCloned : Placement::kCopied, stampOf(source), stampOf(made)};
  }
  return {};
}

// The target is stored as given, and only the owner and group of `attributes` are used: Linux
// keeps no mode of its own for a symbolic link.
Error Staging::makeLink(const std::string& path, const std::string& target, const FileAttributes& attributes) {
  UniqueFd dir;
  std::string name;
  if (Error error = openParent(path, true, dir, name)) return error;
  if (Error error = removeEntry(dir.get(), name, shown(path))) return error;
  if (symlinkat(target.c_str(), dir.get(), name.c_str()) != 0) return writeError("cannot make", shown(path));
  // AT_SYMLINK_NOFOLLOW changes the owner of the link, not of the file it points to.
  if (fchownat(dir.get(), name.c_str(), attributes.owner, attributes.group, AT_SYMLINK_NOFOLLOW) != 0) {
    return errnoError(ErrorCode::kCannotWrite, "cannot set the owner of", shown(path));
  }
  return {};
}

// An empty path means the root of the staged tree. A symbolic link can't be given here, as
// O_NOFOLLOW makes its open fail; makeLink sets a link's owner itself.
Error Staging::setAttributes(const std::string& path, const FileAttributes& attributes) {
  UniqueFd file;
  UniqueFd dir;
  std::string name;
  if (path.empty()) {
    file.reset(fcntl(root_.get(), F_DUPFD_CLOEXEC, 0));
  } else {
    if (Error error = openParent(path, false, dir, name)) return error;
    file.reset(openat(dir.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  }
  struct stat status;
  if (!file || fstat(file.get(), &status) != 0) return errnoError(ErrorCode::kCannotWrite, "cannot open", shown(path));
  if (!path.empty() && isMountPoint(device_, file.get())) return mountPointError(shown(path));
  // Only a regular file passes this test, so the root never does, and `dir` and `name` are set
  // whenever the copy needs them.
  if (isLinked(status)) {
    if (sameAttributes(status, attributes)) return {};
    UniqueFd copy;
    if (Error error = replaceByCopy(dir.get(), name, file.get(), shown(path), copy)) return error;
    file = std::move(copy);
    // The copy has its own inode, made with mode 0600 and this user as owner, so the earlier
    // status would mislead the comparison in applyAttributes.
    if (fstat(file.get(), &status) != 0) return errnoError(ErrorCode::kCannotWrite, "cannot look at", shown(path));
  }
  return applyAttributes(file.get(), status, attributes, shown(path));
}

Error Staging::remove(const std::string& path) {
  UniqueFd dir;
  std::string name;
  bool missing = false;
  if (Error error = openParent(path, false, dir, name, &missing)) return error;
  // With a folder on the way missing, the path can't exist either, so there is nothing left to
  // remove.
  if (missing) return {};
  return removeEntry(dir.get(), name, shown(path));
}

Error Staging::stamp(const std::string& path, FileStamp& stamp) const {
  UniqueFd dir;
  std::string name;
  if (Error error = openParent(path, false, dir, name)) return error;
  struct stat status;
  // For a symbolic link this gives the stamp of the link itself.
  if (fstatat(dir.get(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
    return errnoError(ErrorCode::kCannotWrite, "cannot look at", shown(path));
  }
  stamp = stampOf(status);
  return {};
}

Error Staging::sync() {
  // One syncfs writes out the whole staged tree at the cost of a single
  // wait for the disk, where a sync of each file waits once per file
  // (hundreds of waits for a release of a few hundred files). Where it
  // fails, each file is synced after all.
  if (syncfs(root_.get()) != 0) {
    if (Error error = syncTree(root_.get(), stagingPath())) return error;
  }
  // The entry that names the staged tree lies in the parent, which syncTree, given only the tree's
  // root, is not asked to write.
  if (!syncDirectory(parent_.get())) return writeError("cannot sync", folder_.parent);
  return {};
}

Error Staging::switchOver() {
  if (switched_) return {ErrorCode::kInvalidArgument, stagingPath() + " was switched already"};
  // Saved first because checkFolder overwrites firstInstall_. If open found a folder and it has
  // since been removed, the value goes from false to true and the switch is refused as kChanged.
  const bool expectedFirst = firstInstall_;
  if (Error error = checkFolder()) return error;
  if (firstInstall_ != expectedFirst) {
    return {ErrorCode::kChanged, folder_.full() + (expectedFirst ? " was made" : " was removed") + " while the update ran"};
  }
  const int dir = parent_.get();
  const char* staged = stagingName_.c_str();
  const char* name = folder_.name.c_str();
  // The flags close the gap after checkFolder: RENAME_NOREPLACE fails if a folder has appeared
  // meanwhile, and RENAME_EXCHANGE fails if it has gone. After an exchange the old release stands
  // under the staging name.
  if (renameat2(dir, staged, dir, name, firstInstall_ ? RENAME_NOREPLACE : RENAME_EXCHANGE) != 0) {
    if (errno == EEXIST || errno == ENOENT) return errnoError(ErrorCode::kChanged, "cannot switch to", folder_.full());
    if (errno == EINVAL || errno == ENOSYS || errno == EBUSY || errno == EXDEV) {
      return errnoError(ErrorCode::kFolderRefused, "cannot exchange in one step", folder_.full());
    }
    return writeError("cannot switch to", folder_.full());
  }
  // Set before the sync: even if that fails the names are already exchanged, and markOld and
  // removeOld have to act on that.
  switched_ = true;
  if (!syncDirectory(dir)) return writeError("cannot sync", folder_.parent);
  return {};
}

// Gives the old release, now under the staging name, what notOurs asks for: this user as owner, no
// write access for others, and a marker. If its removal is cut short, a later run can then take or
// discard it.
Error Staging::markOld() {
  if (!switched_) return {ErrorCode::kInvalidArgument, folder_.full() + " was not switched"};
  if (firstInstall_) return {};
  const std::string shownOld = stagingPath();
  UniqueFd old(openat(parent_.get(), stagingName_.c_str(), kFolderFlags));
  struct stat status;
  if (!old || fstat(old.get(), &status) != 0) return errnoError(ErrorCode::kCannotWrite, "cannot open", shownOld);
  // A group of -1 leaves the group as it is.
  if (status.st_uid != geteuid() && fchown(old.get(), geteuid(), static_cast<gid_t>(-1)) != 0) {
    return errnoError(ErrorCode::kCannotWrite, "cannot set the owner of", shownOld);
  }
  if ((status.st_mode & 07777) != 0700 && fchmod(old.get(), 0700) != 0) {
    return errnoError(ErrorCode::kCannotWrite, "cannot set the mode of", shownOld);
  }
  return writeMarker(old.get(), shownOld, marker_, geteuid(), getegid(), false);
}

Error Staging::removeOld() {
  if (!switched_) return {ErrorCode::kInvalidArgument, folder_.full() + " was not switched"};
  // root_ still refers to the tree that is now installed. Closing it ends the staging: the methods
  // that start from root_ can't work after this.
  root_.reset();
  if (firstInstall_) return {};
  // The marker goes last, so when something can't be removed, what remains can still be recognised
  // by a later run.
  if (Error error = removeStagedTree(parent_.get(), stagingName_, stagingPath())) {
    return {error.code(), error.detail() + "; the old release is left at " + stagingPath()};
  }
  if (!syncDirectory(parent_.get())) return writeError("cannot sync", folder_.parent);
  return {};
}

}  // namespace drevix::update
