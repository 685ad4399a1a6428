/*
 * Splits a path into its last name and the parent before it, and resolves only the parent, so the
 * folder itself may be missing or a link.
 */
#include "update/folder_path.h"

#include <limits.h>
#include <stdlib.h>

#include <memory>

#include "common/directory.h"
#include "common/error.h"

namespace drevix::update {

Error resolveFolder(const std::string& folder, FolderPath& out) {
  std::string path = folder;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  size_t slash = path.rfind('/');
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (!isPlainName(name)) return {ErrorCode::kInvalidArgument, "not a folder that can be updated: \"" + folder + "\""};
  // "app" gives the parent ".", "/app" gives "/", and "/srv/app/", its last slash already dropped,
  // gives "/srv".
  std::string parent = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  std::unique_ptr<char, decltype(&free)> resolved(realpath(parent.c_str(), nullptr), &free);
  if (!resolved) return errnoError(ErrorCode::kInvalidArgument, "cannot find the folder that holds", folder);
  out.parent = resolved.get();
  out.name = std::move(name);
  return {};
}

}  // namespace drevix::update
