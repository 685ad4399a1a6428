#include "common/target_place.h"

#include <fcntl.h>
#include <limits.h>

#include <cerrno>
#include <utility>

namespace drevix {
namespace {

constexpr int kMaxLinks = 40;  // as deep as the kernel follows them

// "a/b/c" -> ("a/b", "c"); "c" -> ("", "c"); "/c" -> ("/", "c").
std::pair<std::string, std::string> splitLast(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return {"", path};
  return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

// Opens the directory `path`, relative to `base` unless it is absolute, one
// name at a time, so that no single call sees more than one name.
UniqueFd openDirectory(int base, const std::string& path) {
  UniqueFd current(openat(path.starts_with('/') ? AT_FDCWD : base, path.starts_with('/') ? "/" : ".",
                          O_PATH | O_DIRECTORY | O_CLOEXEC));
  for (size_t start = 0; current && start < path.size();) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    if (end > start) {
      std::string name = path.substr(start, end - start);
      current = UniqueFd(openat(current.get(), name.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    }
    start = end + 1;
  }
  if (!current) return current;
  // Search permission is enough to work in it; syncing it needs more.
  UniqueFd readable(openat(current.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  return readable ? std::move(readable) : std::move(current);
}

}  // namespace

bool findTargetPlace(const char* path, TargetPlace& place, PlaceFault* fault) {
  PlaceFault unused;
  if (!fault) fault = &unused;
  *fault = PlaceFault::kDirectory;
  auto [directory, name] = splitLast(path);
  UniqueFd dir = openDirectory(AT_FDCWD, directory);
  if (!dir) return false;
  *fault = PlaceFault::kLink;
  for (int links = 0;; ++links) {
    char link[PATH_MAX];
    ssize_t length = readlinkat(dir.get(), name.c_str(), link, sizeof link);
    if (length < 0) {
      // Not a link, or nothing there yet: this is the place.
      if (errno == EINVAL || errno == ENOENT) break;
      return false;
    }
    if (links == kMaxLinks) {
      errno = ELOOP;
      return false;
    }
    if (static_cast<size_t>(length) == sizeof link) {
      errno = ENAMETOOLONG;
      return false;
    }
    auto [linkDirectory, linkName] = splitLast(std::string(link, static_cast<size_t>(length)));
    // A relative link is read from the directory that holds it.
    dir = openDirectory(dir.get(), linkDirectory);
    if (!dir) {
      *fault = PlaceFault::kDirectory;
      return false;
    }
    name = linkName;
  }
  place.dir = std::move(dir);
  place.name = std::move(name);
  return true;
}

}  // namespace drevix
