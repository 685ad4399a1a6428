// The version of an application as the system's package manager has it:
// that of the package that installed its files.
#ifndef DREVIX_PROBE_DESKTOP_PACKAGE_VERSION_H_
#define DREVIX_PROBE_DESKTOP_PACKAGE_VERSION_H_

#include <optional>
#include <string>
#include <vector>

#include "probe/desktop/desktop_places.h"

namespace drevix::probe {

// The upstream version (upstreamVersion) of the dpkg package in
// `roots.dpkgDatabase` that owns the first of `files` that a package owns.
// Files in `roots.packagelessFolders` are not looked for. Nothing when no
// package owns one, or the database cannot be read or is damaged.
std::optional<std::string> packageVersion(const DesktopRoots& roots, const std::vector<std::string>& files);

}  // namespace drevix::probe

#endif  // DREVIX_PROBE_DESKTOP_PACKAGE_VERSION_H_
