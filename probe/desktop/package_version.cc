/*
 * Asks the dpkg database which package owns an application's files and reduces that package's
 * version to the upstream part. Files in folders that no package fills are dropped first, and the
 * rest keep their order, which decides whose owner counts.
 */
#include "probe/desktop/package_version.h"

#include <algorithm>
#include <string_view>

#include "probe/desktop/debian_version.h"
#include "probe/desktop/dpkg_database.h"

namespace drevix::probe {
namespace {

bool isBelow(std::string_view path, std::string_view folder) {
  // The match must end at a slash: "/opt/app/run" is below "/opt/app", but "/opt/app2/run" is not,
  // although it begins with the same text.
  return path.starts_with(folder) && (folder.ends_with('/') || path.substr(folder.size()).starts_with('/'));
}

}  // namespace

std::optional<std::string> packageVersion(const DesktopRoots& roots, const std::vector<std::string>& files) {
  std::vector<std::string> packaged;
  for (const std::string& file : files) {
    const bool packageless = std::any_of(roots.packagelessFolders.begin(), roots.packagelessFolders.end(),
                                         [&file](const std::string& folder) { return isBelow(file, folder); });
    if (!packageless) packaged.push_back(file);
  }
  // Without a database or a file left to look for, the lookup is not started.
  if (roots.dpkgDatabase.empty() || packaged.empty()) return std::nullopt;
  std::optional<std::string> version = ownerVersion(roots.dpkgDatabase, packaged);
  return version ? upstreamVersion(*version) : std::nullopt;
}

}  // namespace drevix::probe
