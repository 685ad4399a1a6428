#include "common/mount_point.h"

#include <fcntl.h>
#include <sys/stat.h>

namespace drevix {
namespace {

// A bind mount of a file system onto itself keeps the device: only the
// mount's root tells. A kernel without statx, or without the attribute,
// leaves the device to tell.
bool isMountRoot(int dir, const char* name, int flags) {
  struct statx status;
  if (statx(dir, name, flags | AT_NO_AUTOMOUNT, STATX_BASIC_STATS, &status) != 0) return false;
  return (status.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) && (status.stx_attributes & STATX_ATTR_MOUNT_ROOT);
}

}  // namespace

bool isMountPoint(int dir, const std::string& name, dev_t dirDevice, dev_t device) {
  return device != dirDevice || isMountRoot(dir, name.c_str(), AT_SYMLINK_NOFOLLOW);
}

bool isMountPoint(dev_t dirDevice, int fd) {
  struct stat status;
  if (fstat(fd, &status) != 0 || status.st_dev != dirDevice) return true;
  return isMountRoot(fd, "", AT_EMPTY_PATH);
}

}  // namespace drevix
