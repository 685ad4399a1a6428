// A walk down a tree of folders through descriptors. Each name is reached
// in the folder that holds it, one at a time, so that no path of the tree
// need fit in PATH_MAX and no symbolic link is followed; no mount point is
// entered. The first few folders down from the root are held open; below
// them only the folder being read is, whatever the depth, and the walk comes
// back up through "..", which must be the folder it went down from. So a
// deep tree needs neither a descriptor nor a stack frame a level.
//
//   FolderWalk walk(shown, ErrorCode::kNewUnreadable, "cannot read the folder");
//   walk.start(std::move(root));
//   for (std::string name;;) {
//     if (!walk.next(name)) {
//       if (walk.depth() == 0) break;
//       walk.leave(name);  // `name` is now the folder just left
//       continue;
//     }
//     ... fstatat(walk.dir(), name.c_str(), ...), walk.enter(name, status) ...
//   }
#ifndef DREVIX_COMMON_FOLDER_WALK_H_
#define DREVIX_COMMON_FOLDER_WALK_H_

#include <sys/stat.h>

#include <string>
#include <vector>

#include "common/unique_fd.h"
#include "drevix/errors.h"

namespace drevix {

class FolderWalk {
 public:
  // `shown` names the root in messages. A system call that fails ends in
  // `code` and "ACTION PATH: reason".
  FolderWalk(std::string shown, ErrorCode code, const char* action);

  // Starts at the folder open as `root`, and lists it.
  Error start(UniqueFd root);

  // The folder being read, open; its device; how far below the root it is.
  int dir() const { return levels_.back().fd.get(); }
  dev_t device() const { return levels_.back().device; }
  size_t depth() const { return levels_.size() - 1; }
  // `name` of the folder being read, relative to the root ("a/b/name"),
  // and as messages show it.
  std::string relative(const std::string& name) const;
  std::string shown(const std::string& name) const;
  // The folder being read, as messages show it.
  std::string shownFolder() const;

  // The next name of the folder being read, in byte order; false when all
  // were given.
  bool next(std::string& name);
  // Goes into the folder `name` of the one being read, which lstat showed
  // as `seen`. kFolderRefused when it is a mount point, kChanged when it is
  // not the file `seen` (any more).
  Error enter(const std::string& name, const struct stat& seen);
  // Goes back to the folder that holds the one being read, which is left
  // as `left` there. kChanged when that folder was moved meanwhile: the walk
  // cannot go on.
  Error leave(std::string& left);

 private:
  struct Level {
    UniqueFd fd;  // while it is read, or near enough to the root
    dev_t device = 0;
    ino_t inode = 0;
    std::string name;                // in the folder above
    size_t relativeLength = 0;       // of relative_ above it
    std::vector<std::string> names;  // sorted
    size_t next = 0;
  };
  Error list(int dir, Level& level, const std::string& shownFolder);

  std::string shown_;
  ErrorCode code_;
  const char* action_;
  std::string relative_;  // of the folder being read; empty at the root
  std::vector<Level> levels_;
};

}  // namespace drevix

#endif  // DREVIX_COMMON_FOLDER_WALK_H_
