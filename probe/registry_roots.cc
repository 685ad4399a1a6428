#include "probe/registry_roots.h"

namespace drevix::probe {

RegistryRoots standardRegistryRoots() {
  return RegistryRoots{standardApplicationFolders(), desktopRoots(desktopSettingsFromEnvironment())};
}

}  // namespace drevix::probe
