/*
 * Turns a path into an absolute, tidied one and hands it out behind an opaque pointer. Nothing
 * here checks that the path exists; only a relative one needs the system, to ask for the current
 * directory.
 */
#include "probe/bundle/location.h"

#include <unistd.h>

#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "common/stdio_file.h"
#include "probe/text/tidy_path.h"

namespace drevix::probe {

struct Location {
  std::string path;
};

void LocationDeleter::operator()(Location* location) const { delete location; }

namespace {

std::optional<std::string> currentDirectory() {
  // Given a null buffer and size 0, getcwd allocates the result with malloc, so it must be
  // released with free.
  std::unique_ptr<char, FreeDeleter> cwd(getcwd(nullptr, 0));
  if (!cwd) return std::nullopt;
  return std::string(cwd.get());
}

}  // namespace

LocationPtr makeDirectoryLocation(std::string_view path) {
  if (path.empty()) return nullptr;
  std::string absolute;
  if (path.front() != '/') {
    std::optional<std::string> cwd = currentDirectory();
    if (!cwd) return nullptr;
    absolute = *cwd + "/";
  }
  absolute += path;
  return LocationPtr(new Location{tidyPath(absolute)});
}

LocationPtr makeDirectoryLocation(const Text& path) { return makeDirectoryLocation(textBytes(path)); }

// The view points into the location and must not outlive it.
std::string_view locationPath(const Location& location) { return location.path; }

bool writeLocationPath(const Location& location, char* buffer, size_t size) {
  // A folder's name may hold anything but '/' and NUL; printed, it must not
  // steer the terminal.
  if (location.path.size() >= size || !holdsNoControls(location.path)) return false;
  // The check above left room for the NUL, which the extra byte copies.
  std::memcpy(buffer, location.path.c_str(), location.path.size() + 1);
  return true;
}

}  // namespace drevix::probe
