// dpkg's record of the packages it knows, its status file: a paragraph of
// "Field: value" lines for each package, a blank line between two.
#ifndef DREVIX_PROBE_DESKTOP_DPKG_STATUS_H_
#define DREVIX_PROBE_DESKTOP_DPKG_STATUS_H_

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace drevix::probe {

// A desktop's status file takes a few megabytes; one far larger is damaged.
constexpr size_t kMaxDpkgStatusSize = 256 * 1024 * 1024;

// The Version of `package` (for `architecture`, unless empty) as `status`
// records it, when dpkg has it installed: its Status wants it installed or
// held, and its files are unpacked and configured (triggers may be pending).
// Nothing for a package removed or purged, one whose configuration files
// alone are left, one half installed, and one without a Version. Only the
// paragraphs of the package are read: a byte search finds them.
std::optional<std::string> installedVersion(std::string_view status, std::string_view package,
                                            std::string_view architecture);

}  // namespace drevix::probe

#endif  // DREVIX_PROBE_DESKTOP_DPKG_STATUS_H_
