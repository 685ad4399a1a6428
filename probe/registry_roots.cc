/*
 * Fills both search roots from one settings value; the bundle folders depend only on its home.
 */
#include "probe/registry_roots.h"

namespace drevix::probe {

RegistryRoots standardRegistryRoots(const DesktopSettings& settings) {
  return RegistryRoots{standardApplicationFolders(settings.home), desktopRoots(settings)};
}

}  // namespace drevix::probe
