// The registry of a Linux desktop: desktop entries found by their desktop
// file IDs, through AppStream components, Flatpak's X-Flatpak key or a
// snap's name.
#ifndef DREVIX_PROBE_DESKTOP_DESKTOP_REGISTRY_H_
#define DREVIX_PROBE_DESKTOP_DESKTOP_REGISTRY_H_

#include "probe/desktop/desktop_application.h"
#include "probe/desktop/desktop_places.h"
#include "probe/text/text.h"

namespace drevix::probe {

// The installed application that `bundleIdentifier` and `name` name, each
// checked only when given; null when none does or neither is given.
//
// An application is the desktop entry that has its desktop file ID: the one
// in the first data directory that has a file of that ID which parses. It is
// installed when its Type is Application, it is not Hidden and its TryExec
// program, if any, is found. The identifier matches an entry whose ID is
// IDENTIFIER.desktop (or IDENTIFIER when it ends so); the desktop entry that
// an AppStream component with the ID IDENTIFIER or IDENTIFIER.desktop
// launches; an entry with X-Flatpak=IDENTIFIER; the entry of the snap named
// IDENTIFIER: in this order, exactly, then all of them again ignoring the
// case of ASCII letters. The name matches the untranslated Name ignoring
// case (or X-AppImage-Old-Name for an AppImage's entry). Among several, the
// first met in the order of the data directories, then of the IDs' bytes.
DesktopApplicationPtr findDesktopApplication(const DesktopRoots& roots, const Text* bundleIdentifier,
                                             const Text* name);

}  // namespace drevix::probe

#endif  // DREVIX_PROBE_DESKTOP_DESKTOP_REGISTRY_H_
