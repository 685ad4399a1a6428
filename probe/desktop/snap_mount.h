// Snaps as snapd lays them out: the entry of a snap's application is
// SNAP_APP.desktop (a parallel instance's SNAP+KEY_APP.desktop, mounted as
// SNAP_KEY), and each snap is mounted as MOUNTS/NAME/REVISION with
// MOUNTS/NAME/current linking to the revision in use.
#ifndef DREVIX_PROBE_DESKTOP_SNAP_MOUNT_H_
#define DREVIX_PROBE_DESKTOP_SNAP_MOUNT_H_

#include <optional>
#include <string>
#include <string_view>

namespace drevix::probe {

// The name the snap of the entry `entryId` is mounted under.
std::string snapNameOf(std::string_view entryId);

// MOUNTS/NAME/current resolved to the revision's directory, following that
// one link only when it names a revision beside it or an absolute path.
std::optional<std::string> snapRevision(const std::string& snapMounts, const std::string& snapName);

// The version in the revision's meta/snap.yaml.
std::optional<std::string> mountedSnapVersion(const std::string& revision);

}  // namespace drevix::probe

#endif  // DREVIX_PROBE_DESKTOP_SNAP_MOUNT_H_
