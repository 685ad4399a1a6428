// Names inside a release source or a staged tree: relative paths that stay
// where they are put, whatever a manifest or a caller hands over.
#ifndef DREVIX_UPDATE_RELATIVE_PATH_H_
#define DREVIX_UPDATE_RELATIVE_PATH_H_

#include <string>
#include <string_view>
#include <vector>

#include "drevix/errors.h"

namespace drevix::update {

// True for "a/b/c": one or more plain names joined by single slashes; no
// "." or "..", no empty name (so no leading, trailing or doubled slash), no
// NUL byte, and no name longer than a file system keeps.
bool isPlainRelativePath(std::string_view path);

// The names of a plain relative path, or kInvalidArgument naming it.
Error splitRelativePath(std::string_view path, std::vector<std::string>& names);

}  // namespace drevix::update

#endif  // DREVIX_UPDATE_RELATIVE_PATH_H_
