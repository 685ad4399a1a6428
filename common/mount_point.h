// Mount points, which no walk of a tree crosses: what lies past one is
// another file system's, or another place of the same one (a bind mount),
// and goes wherever the mount goes, not with the tree.
#ifndef DREVIX_COMMON_MOUNT_POINT_H_
#define DREVIX_COMMON_MOUNT_POINT_H_

#include <sys/types.h>

#include <string>

namespace drevix {

// Whether `name` in the folder `dir` (not followed when a link), whose
// status gave `device`, is where something is mounted: it lies on another
// device than `dirDevice`, the folder's, or it is the root of a mount.
bool isMountPoint(int dir, const std::string& name, dev_t dirDevice, dev_t device);

// Whether the file or folder open as `fd` is where something is mounted,
// reached from a folder on `dirDevice`.
bool isMountPoint(dev_t dirDevice, int fd);

}  // namespace drevix

#endif  // DREVIX_COMMON_MOUNT_POINT_H_
