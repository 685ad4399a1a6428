// Whole trees reached through directory descriptors, one name at a time and
// never through a symbolic link, so that a link planted in a tree cannot
// turn a removal or a sync toward files outside it.
#ifndef DREVIX_UPDATE_TREE_H_
#define DREVIX_UPDATE_TREE_H_

#include <string>

#include "drevix/errors.h"

namespace drevix::update {

// Removes `name` in `dir`: a link or file itself, a folder with everything
// in it. Nothing there is no error. `shown` names it in messages.
Error removeEntry(int dir, const std::string& name, const std::string& shown);

// Syncs every regular file and folder in the folder `dir`, then `dir`.
Error syncTree(int dir, const std::string& shown);

// A failed write: kNoSpace when a file system is full, else kCannotWrite.
// Reads errno.
Error writeError(const char* action, const std::string& shown);

}  // namespace drevix::update

#endif  // DREVIX_UPDATE_TREE_H_
