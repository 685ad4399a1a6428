// Everything Kantelo's lookups search: the bundle folders, then what the
// desktop knows.
#ifndef DREVIX_PROBE_REGISTRY_ROOTS_H_
#define DREVIX_PROBE_REGISTRY_ROOTS_H_

#include "probe/bundle/registry.h"
#include "probe/desktop/desktop_places.h"

namespace drevix::probe {

struct RegistryRoots {
  ApplicationFolders applicationFolders;
  DesktopRoots desktop;
};

// standardApplicationFolders() and desktopRoots() of what the program read
// of its environment and home.
RegistryRoots standardRegistryRoots(const DesktopSettings& settings);

}  // namespace drevix::probe

#endif  // DREVIX_PROBE_REGISTRY_ROOTS_H_
