// A new release built beside the installed folder and then switched with
// it in one step, so that a reader of the folder sees the old tree or the
// new one and never a mixture.
//
// The staged tree lives in the folder's parent under a fixed name
// (".NAME.drevix-staging"), on the same file system, so that a run that
// was killed is found again by the next one. What the next run finds
// there may be an unfinished new tree, or the old tree when the run died
// between the switch and the removal: either way, only what it verifies
// may be kept.
//
// The parent may be shared with other users (a sticky, world-writable
// folder as /tmp), so a tree found under that name is taken only when it
// is this user's own and was staged for the same product: a real folder
// (no link, no mount point) owned by the user running the update, that no
// one else may write to, holding a marker (release/folder_marker.h) of
// that user's that names the product. A staged tree gets its marker when
// it is made. Anything else under the name is refused and left alone.
//
// Paths in the staged tree are plain relative paths (relative_path.h),
// reached one folder at a time from the staged root without following a
// symbolic link or into a mount point (kFolderRefused: nothing is written
// on a file system mounted in the staged tree); whatever stands in the way
// of a file being placed (a file, a link, a folder) is removed first. A
// file of the staged tree that has other names (a kept file linked to the
// installed one, say) is never written into: it is replaced first.
#ifndef DREVIX_UPDATE_STAGING_H_
#define DREVIX_UPDATE_STAGING_H_

#include <sys/types.h>

#include <memory>
#include <string>

#include "common/unique_fd.h"
#include "drevix/drevix.h"
#include "drevix/errors.h"
#include "release/folder_marker.h"
#include "update/folder_path.h"

namespace drevix::update {

struct FileAttributes {
  mode_t mode = 0;  // permission bits, set-user-ID, set-group-ID and sticky
  uid_t owner = 0;
  gid_t group = 0;
};

// How placeFrom put a file in the staged tree.
enum class Placement {
  kLinked,  // a hard link to the old file: its mode and owner were already right
  kCloned,  // a copy sharing the old file's blocks (FICLONE)
  kCopied,  // a copy of its bytes
};

struct Placed {
  Placement how = Placement::kCopied;
  FileStamp source;  // the old file's, once its content was taken
  FileStamp placed;  // the staged file's, once it had its attributes
};

class Staging {
 public:
  // Finds `folder`, which may not exist yet (a first install), and makes
  // the staging folder beside it (mode 0700, with `marker` in it) or opens
  // the one an earlier run left, giving it `marker`. kFolderRefused where
  // the folder cannot be switched in one step: it is a mount point, a
  // symbolic link or not a folder, or its name is too long to derive the
  // staging name from; and where something under the staging name is not
  // a staged tree of this user's for `marker`'s product.
  static Error open(const std::string& folder, const ReleaseMarker& marker, std::unique_ptr<Staging>& staging);

  // Removes what a run left under `folder`'s staging name, when the folder
  // needs no new tree: an unfinished tree, or the old one when a run died
  // between the switch and the removal. kFolderRefused, and nothing
  // removed, for what is not a staged tree of this user's for `product`.
  // What cannot be removed is told with its cause and where the rest stays
  // (tree.h removeEntry).
  static Error discardLeftover(const std::string& folder, const std::string& product);

  const FolderPath& folder() const { return folder_; }
  bool firstInstall() const { return firstInstall_; }
  // The staging folder was there already: an earlier run left it.
  bool resumed() const { return resumed_; }
  std::string stagingPath() const;
  // The staged root, open.
  int root() const { return root_.get(); }

  // Makes the folder `path` and every missing one on the way (mode 0700
  // until setAttributes).
  Error makeFolder(const std::string& path);
  // Opens the file `path` for reading and writing, made empty (mode 0600)
  // when missing and kept as it is when there, for a read to resume into;
  // but a file there with other names is replaced by an empty one.
  Error openFile(const std::string& path, UniqueFd& file);
  // Puts at `path` a file with the content of the regular file `fromName`
  // in the folder `fromDir` (one name, not followed when a link) and with
  // `attributes`: a hard link when the old file has those already, else a
  // clone, else a copy. `unreadable` (kOldUnreadable: the installed
  // file) when the old file cannot be read.
  // A linked file is the installed file itself until the switch: change it
  // no further, or the installed release changes with it.
  Error placeFrom(int fromDir, const std::string& fromName, const std::string& path,
                  const FileAttributes& attributes, Placed* placed = nullptr,
                  ErrorCode unreadable = ErrorCode::kOldUnreadable);
  // Moves the regular file `fromName` of the folder `fromDir`, a file of
  // this run's own, to `path`, in place of what is there; `moved` false,
  // and nothing changed, when the two are on different file systems.
  Error moveIn(int fromDir, const std::string& fromName, const std::string& path, bool& moved);
  // Makes `path` a symbolic link to `target`, owned by `attributes`' owner
  // and group.
  Error makeLink(const std::string& path, const std::string& target, const FileAttributes& attributes);
  // Sets the owner, group and mode of the file or folder at `path` ("" for
  // the staged root). Set a folder's last, once all it holds is in place.
  // A file with other names is left as it is when it has them already, and
  // else replaced by a copy of its own first, which is what the other
  // names held at that moment.
  Error setAttributes(const std::string& path, const FileAttributes& attributes);
  // Removes whatever is at `path`.
  Error remove(const std::string& path);
  // The stamp of what is at `path`, not followed when a link.
  Error stamp(const std::string& path, FileStamp& stamp) const;
  // Syncs every file and folder of the staged tree, and the parent.
  Error sync();
  // Puts the staged tree in the folder's place in one step: an exchange
  // with renameat2(RENAME_EXCHANGE), or for a first install a rename that
  // refuses to replace anything. kFolderRefused where the file system
  // cannot exchange, kChanged when the folder came or went meanwhile; in
  // both the folder is left as it was.
  Error switchOver();
  // After switchOver: makes the old tree, now at the staging name, one the
  // next run takes for its own (this user's, mode 0700, with the marker)
  // should it be left there.
  Error markOld();
  // After switchOver: removes the old tree, now at the staging name. What
  // cannot be removed is left there, with what holds it, and told with its
  // cause and where the old tree is left; the folder is the new release
  // all the same.
  Error removeOld();

  Staging(const Staging&) = delete;
  Staging& operator=(const Staging&) = delete;

 private:
  Staging() = default;
  // The folder that holds `path`, open, and the last name. With `make`,
  // missing folders on the way are made; else `missing` tells of one.
  Error openParent(const std::string& path, bool make, UniqueFd& dir, std::string& name, bool* missing = nullptr) const;
  Error checkFolder();
  std::string shown(const std::string& path) const;

  FolderPath folder_;
  ReleaseMarker marker_;
  std::string stagingName_;
  UniqueFd parent_;
  UniqueFd root_;
  dev_t device_ = 0;
  bool firstInstall_ = false;
  bool resumed_ = false;
  bool switched_ = false;
};

}  // namespace drevix::update

#endif  // DREVIX_UPDATE_STAGING_H_
