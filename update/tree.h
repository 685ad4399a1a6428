// Whole trees reached through directory descriptors, one name at a time and
// never through a symbolic link or into a mount point, so that a link
// planted in a tree or a file system mounted in it cannot turn a removal
// or a sync toward files outside it. Trees of any depth (common/folder_walk.h).
#ifndef DREVIX_UPDATE_TREE_H_
#define DREVIX_UPDATE_TREE_H_

#include <string>

#include "drevix/errors.h"

namespace drevix::update {

// Removes `name` in `dir`: a link or file itself, a folder with everything
// in it. Nothing there is no error. `shown` names it in messages. What
// cannot be removed is left, with the folders that hold it, and the rest
// goes; the first failure is told with its cause: kFolderRefused for a
// mount point (nothing is removed on the file system mounted there), else
// kCannotWrite (EPERM for an immutable file, say).
Error removeEntry(int dir, const std::string& name, const std::string& shown);

// Syncs every regular file and folder in the folder `dir`, then `dir`;
// kFolderRefused where a mount point is in it.
Error syncTree(int dir, const std::string& shown);

// A failed write: kNoSpace when a file system is full, else kCannotWrite.
// Reads errno.
Error writeError(const char* action, const std::string& shown);

}  // namespace drevix::update

#endif  // DREVIX_UPDATE_TREE_H_
