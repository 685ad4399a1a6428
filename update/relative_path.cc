/*
 * Checks relative paths and splits them into their names. Both functions walk the path from slash
 * to slash, and the split runs the check first, so its own loop needs no error case.
 */
#include "update/relative_path.h"

#include <limits.h>

#include "common/directory.h"

namespace drevix::update {

bool isPlainRelativePath(std::string_view path) {
  // PATH_MAX counts the closing NUL, so a path may have at most PATH_MAX - 1 bytes.
  if (path.empty() || path.size() >= PATH_MAX) return false;
  size_t start = 0;
  while (true) {
    size_t slash = path.find('/', start);
    std::string_view name = path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (!isPlainName(name) || name.size() > NAME_MAX || name.find('\0') != std::string_view::npos) return false;
    if (slash == std::string_view::npos) return true;
    // May equal path.size(): for "a/" it is 2, where substr still gives an empty name for the next
    // round to judge.
    start = slash + 1;
  }
}

Error splitRelativePath(std::string_view path, std::vector<std::string>& names) {
  // Cleared before the check, so a refused path leaves no old names; `path` must therefore not
  // view a string held in `names`.
  names.clear();
  if (!isPlainRelativePath(path)) {
    return {ErrorCode::kInvalidArgument, "not a plain relative path: \"" + std::string(path) + "\""};
  }
  size_t start = 0;
  while (true) {
    size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) {
      names.emplace_back(path.substr(start));
      return {};
    }
    names.emplace_back(path.substr(start, slash - start));
    start = slash + 1;
  }
}

}  // namespace drevix::update
