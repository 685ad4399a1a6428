// What Kantelo reads of its environment and the password database, for the
// lookups below it, which read neither.
#ifndef DREVIX_PROGRAMS_KANTELO_ENVIRONMENT_H_
#define DREVIX_PROGRAMS_KANTELO_ENVIRONMENT_H_

#include "probe/desktop/desktop_places.h"

namespace drevix::probe {

// XDG_DATA_HOME, XDG_DATA_DIRS, FLATPAK_USER_DIR, FLATPAK_SYSTEM_DIR, and
// the home directory from the password database (not HOME).
DesktopSettings desktopSettingsFromEnvironment();

}  // namespace drevix::probe

#endif  // DREVIX_PROGRAMS_KANTELO_ENVIRONMENT_H_
