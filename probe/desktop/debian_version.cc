/*
 * Cuts a package version down to its upstream part by checking the characters, then removing the
 * epoch from the front and the revision from the back.
 */
#include "probe/desktop/debian_version.h"

#include <algorithm>

namespace drevix::probe {
namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool allowedInVersion(char c) {
  return isDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' || c == '+' || c == '~' ||
         c == '-' || c == ':';
}

}  // namespace

std::optional<std::string> upstreamVersion(std::string_view version) {
  if (!std::all_of(version.begin(), version.end(), allowedInVersion)) return std::nullopt;
  // The first colon ends the epoch and later ones stay: "1:2:3-4" becomes "2:3".
  const size_t colon = version.find(':');
  if (colon != std::string_view::npos) {
    const std::string_view epoch = version.substr(0, colon);
    // all_of is true for an empty range, so ":1.0" needs the separate test.
    if (epoch.empty() || !std::all_of(epoch.begin(), epoch.end(), isDigit)) return std::nullopt;
    version.remove_prefix(colon + 1);
  }
  const size_t hyphen = version.rfind('-');
  if (hyphen != std::string_view::npos) version = version.substr(0, hyphen);
  if (version.empty()) return std::nullopt;
  return std::string(version);
}

}  // namespace drevix::probe
