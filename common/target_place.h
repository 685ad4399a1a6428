// Where a new file goes: the directory that will hold it, open, and its name
// there. Working relative to that directory makes the length of the path
// not matter, and following a symbolic link at the last name lets the file
// it resolves to be replaced while the link stays.
#ifndef DREVIX_COMMON_TARGET_PLACE_H_
#define DREVIX_COMMON_TARGET_PLACE_H_

#include <string>

#include "common/unique_fd.h"

namespace drevix {

struct TargetPlace {
  UniqueFd dir;  // open for reading when allowed, so that it can be synced
  std::string name;
};

// Which step of finding a place failed.
enum class PlaceFault {
  kDirectory,  // a directory on the way cannot be opened
  kLink,       // a link at the last name cannot be read or followed
};

// Finds the place of `path`, of any length, reached one name at a time. A
// symbolic link at the last name is followed (a dangling one to the name it
// holds), up to 40 links deep. Returns false, with errno set, when a
// directory on the way cannot be opened or a link cannot be read.
bool findTargetPlace(const char* path, TargetPlace& place, PlaceFault* fault = nullptr);

}  // namespace drevix

#endif  // DREVIX_COMMON_TARGET_PLACE_H_
