// Directory locations: an absolute, tidied path fixed when the location is
// made, so a later change of the current directory does not move it.
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "probe/platform.h"

namespace drevix::probe {

struct Location {
  std::string path;
};

void LocationDeleter::operator()(Location* location) const { delete location; }

namespace {

struct FreeDeleter {
  void operator()(char* block) const { std::free(block); }
};

std::optional<std::string> currentDirectory() {
  std::unique_ptr<char, FreeDeleter> cwd(getcwd(nullptr, 0));
  if (!cwd) return std::nullopt;
  return std::string(cwd.get());
}

// Joins the components that carry meaning. ".." stays: whether it undoes the
// component before it depends on links, which a location does not resolve.
std::string tidy(std::string_view absolute) {
  std::string out;
  size_t at = 0;
  while (at < absolute.size()) {
    size_t end = absolute.find('/', at);
    if (end == std::string_view::npos) end = absolute.size();
    std::string_view component = absolute.substr(at, end - at);
    if (!component.empty() && component != ".") {
      out += '/';
      out += component;
    }
    at = end + 1;
  }
  return out.empty() ? std::string("/") : out;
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
  return LocationPtr(new Location{tidy(absolute)});
}

LocationPtr makeDirectoryLocation(const Text& path) { return makeDirectoryLocation(textBytes(path)); }

std::string_view locationPath(const Location& location) { return location.path; }

bool writeLocationPath(const Location& location, char* buffer, size_t size) {
  // A folder's name may hold anything but '/' and NUL; printed, it must not
  // steer the terminal.
  if (location.path.size() >= size || !holdsNoControls(location.path)) return false;
  std::memcpy(buffer, location.path.c_str(), location.path.size() + 1);
  return true;
}

}  // namespace drevix::probe
