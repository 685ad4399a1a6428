// Folders as readers look at them: owned listings in a fixed order, the
// names they hold and the links in them.
#ifndef DREVIX_COMMON_DIRECTORY_H_
#define DREVIX_COMMON_DIRECTORY_H_

#include <dirent.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "drevix/errors.h"

namespace drevix {

// A listing opened by opendir or fdopendir, closed when it goes.
struct DirCloser {
  void operator()(DIR* dir) const { closedir(dir); }
};
using DirPtr = std::unique_ptr<DIR, DirCloser>;

// The names in `folder` but "." and "..", in byte order, so that what is
// found first does not depend on the order the file system lists them in.
// Empty when the folder cannot be read.
std::vector<std::string> sortedNames(const std::string& folder);

// The names in the folder open as `dir` but "." and "..", from its start
// and in byte order; `dir` stays open and where it was. Where it cannot be
// listed: `code`, "ACTION SHOWN: reason".
Error namesInFolder(int dir, ErrorCode code, const char* action, const std::string& shown,
                    std::vector<std::string>& names);

// A plain name: one path component, not "." or "..".
bool isPlainName(std::string_view name);

// The target of the symbolic link at `path`, or nothing when it is none or
// its target is longer than a path may be.
std::optional<std::string> readLink(const std::string& path);

// True when `path` names a directory, links followed.
bool isDirectory(const std::string& path);

}  // namespace drevix

#endif  // DREVIX_COMMON_DIRECTORY_H_
