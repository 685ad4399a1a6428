// The installed folder an update brings to a new release, named the one way
// that does not depend on how the caller spelled it.
#ifndef DREVIX_UPDATE_FOLDER_PATH_H_
#define DREVIX_UPDATE_FOLDER_PATH_H_

#include <string>

#include "drevix/errors.h"

namespace drevix::update {

struct FolderPath {
  std::string parent;  // absolute, every link in it resolved
  std::string name;    // the folder's own name there, a link or not

  std::string full() const { return parent == "/" ? "/" + name : parent + "/" + name; }
};

// Resolves `folder`, which need not exist yet, against the working
// directory. Its parent must exist. kInvalidArgument for an empty path or
// one whose last name is not a plain name ("/", ".", ".."); a missing
// parent is reported with the system's reason.
Error resolveFolder(const std::string& folder, FolderPath& out);

}  // namespace drevix::update

#endif  // DREVIX_UPDATE_FOLDER_PATH_H_
