/*
 * Gets from a desktop entry's ID to the version of the snap it belongs to, in three steps: the
 * mount name, the directory of the current revision, then the version in its snap.yaml.
 */
#include "probe/desktop/snap_mount.h"

#include <algorithm>

#include "common/directory.h"
#include "common/regular_file.h"
#include "probe/desktop/desktop_id.h"
#include "probe/desktop/snap_yaml.h"

namespace drevix::probe {

std::string snapNameOf(std::string_view entryId) {
  std::string_view stem = withoutDesktopSuffix(entryId);
  // The cut comes before the replacement, which adds underscores of its own: "foo+bar_app.desktop"
  // gives "foo+bar", then "foo_bar". Without an underscore the whole stem is kept.
  std::string name(stem.substr(0, stem.find('_')));
  std::replace(name.begin(), name.end(), '+', '_');
  return name;
}

std::optional<std::string> snapRevision(const std::string& snapMounts, const std::string& snapName) {
  if (!isPlainName(snapName)) return std::nullopt;
  const std::string mount = snapMounts + "/" + snapName;
  std::optional<std::string> target = readLink(mount + "/current");
  if (!target) return std::nullopt;
  const bool absolute = target->front() == '/';
  // A relative target must be a single name, such as "42", so it cannot lead out of the snap's own
  // folder. An absolute one is taken as it stands and need not lie below `snapMounts`.
  if (!absolute && !isPlainName(*target)) return std::nullopt;
  std::string revision = absolute ? *target : mount + "/" + *target;
  if (!isDirectory(revision)) return std::nullopt;
  return revision;
}

std::optional<std::string> mountedSnapVersion(const std::string& revision) {
  std::optional<std::string> yaml = readRegularFile(revision + "/meta/snap.yaml", kMaxSnapYamlSize);
  return yaml ? snapVersion(*yaml) : std::nullopt;
}

}  // namespace drevix::probe
