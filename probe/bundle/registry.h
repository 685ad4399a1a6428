// The application registry: a search of the application folders for
// "*.app" bundles, answering by identifier and/or directory name.
#ifndef DREVIX_PROBE_BUNDLE_REGISTRY_H_
#define DREVIX_PROBE_BUNDLE_REGISTRY_H_

#include <string>
#include <vector>

#include "probe/bundle/location.h"
#include "probe/text/text.h"

namespace drevix::probe {

// The folders the registry searches, in order of preference.
using ApplicationFolders = std::vector<std::string>;

// /Applications, /System/Applications, /Network/Applications and the
// Applications folder in `home`, the user's home directory (left out when
// it is empty). The program finds the home; nothing here reads it.
ApplicationFolders standardApplicationFolders(const std::string& home);

constexpr int kRegistryFound = 0;
constexpr int kRegistryNotFound = -1;

struct RegistryAnswer {
  int status = kRegistryNotFound;
  LocationPtr location;  // set only with kRegistryFound
};

// Finds the application bundle ("*.app" directory, up to three levels deep
// in a folder) whose CFBundleIdentifier equals `bundleIdentifier` and whose
// directory name equals `name`, each ignoring case and each checked only when
// given. With neither given nothing is found. Among several matches the
// highest CFBundleVersion wins, then the earliest in folder order.
RegistryAnswer findApplication(const ApplicationFolders& folders, const Text* bundleIdentifier,
                               const Text* name);

}  // namespace drevix::probe

#endif  // DREVIX_PROBE_BUNDLE_REGISTRY_H_
