// An installed application as a Linux desktop knows it: the desktop entry
// that stands for it, what kind of installation it is, and the path and
// version it answers with.
#ifndef DREVIX_PROBE_DESKTOP_DESKTOP_APPLICATION_H_
#define DREVIX_PROBE_DESKTOP_DESKTOP_APPLICATION_H_

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "probe/desktop/desktop_entry.h"
#include "probe/desktop/desktop_places.h"
#include "probe/desktop/metainfo_search.h"

namespace drevix::probe {

struct DesktopApplication {
  enum class Kind { kEntry, kFlatpak, kSnap, kAppImage };
  Kind kind = Kind::kEntry;
  std::string id;  // the desktop file ID
  std::string entryPath;  // the file that stands for the ID
  DesktopEntry entry;
  std::string dataDirectory;  // where the entry is
  std::string snapName;
  std::optional<LocatedComponent> component;  // the one that led to the entry
  DesktopRoots roots;
};

struct DesktopApplicationDeleter {
  void operator()(DesktopApplication* application) const;
};
using DesktopApplicationPtr = std::unique_ptr<DesktopApplication, DesktopApplicationDeleter>;

// Write the application's path or version and a NUL into `buffer` when it
// has one, it holds no controls (holdsNoControls) and both fit in `size`
// bytes; otherwise return false. For a Flatpak the path is the active
// deployment and the version the deploy record's appdata-version, else its
// metainfo's newest release; for a snap, /snap/NAME/current resolved and
// meta/snap.yaml's version; for an AppImage, the .AppImage file and
// X-AppImage-Version; for any other entry, the program it runs (TryExec,
// else the first word of Exec) and the version of the package that
// installed the entry, else the program (packageVersion), else the newest
// stable release of its AppStream component.
bool writeDesktopApplicationPath(const DesktopApplication& application, char* buffer, size_t size);
bool writeDesktopApplicationVersion(const DesktopApplication& application, char* buffer, size_t size);

}  // namespace drevix::probe

#endif  // DREVIX_PROBE_DESKTOP_DESKTOP_APPLICATION_H_
