// Directory locations: an absolute, tidied path fixed when the location is
// made, so a later change of the current directory does not move it.
#ifndef DREVIX_PROBE_BUNDLE_LOCATION_H_
#define DREVIX_PROBE_BUNDLE_LOCATION_H_

#include <cstddef>
#include <memory>
#include <string_view>

#include "probe/text/text.h"

namespace drevix::probe {

struct Location;
struct LocationDeleter {
  void operator()(Location* location) const;
};
using LocationPtr = std::unique_ptr<Location, LocationDeleter>;

// A location naming the directory at `path`. A relative path is taken
// against the current directory; repeated slashes, "." components and a
// trailing slash are dropped. Null for an empty path, or when the current
// directory cannot be had.
LocationPtr makeDirectoryLocation(const Text& path);
LocationPtr makeDirectoryLocation(std::string_view path);

// The location's full path.
std::string_view locationPath(const Location& location);

// Writes the location's full path and a NUL into `buffer` when both fit in
// `size` bytes and the path holds no controls (holdsNoControls); otherwise
// returns false.
bool writeLocationPath(const Location& location, char* buffer, size_t size);

}  // namespace drevix::probe

#endif  // DREVIX_PROBE_BUNDLE_LOCATION_H_
