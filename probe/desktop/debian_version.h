// Package versions as Debian writes them: [EPOCH:]UPSTREAM[-REVISION].
#ifndef DREVIX_PROBE_DESKTOP_DEBIAN_VERSION_H_
#define DREVIX_PROBE_DESKTOP_DEBIAN_VERSION_H_

#include <optional>
#include <string>
#include <string_view>

namespace drevix::probe {

// The upstream part of `version`, without the epoch (the digits and the
// colon before the first colon) and the Debian revision (from the last
// hyphen on, "-1", "-1.2", "-2+deb12u2"): "1:40.1-1" is "40.1". Nothing
// when the version holds a character Debian does not allow in one, or
// leaves no upstream part.
std::optional<std::string> upstreamVersion(std::string_view version);

}  // namespace drevix::probe

#endif  // DREVIX_PROBE_DESKTOP_DEBIAN_VERSION_H_
