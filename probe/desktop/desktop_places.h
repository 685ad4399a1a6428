// Where a Linux desktop keeps what it knows of installed applications: the
// XDG data directories, Flatpak's installations and snapd's folders. This
// is the one place that reads the environment, as the platform's own way to
// say where applications live.
#ifndef DREVIX_PROBE_DESKTOP_DESKTOP_PLACES_H_
#define DREVIX_PROBE_DESKTOP_DESKTOP_PLACES_H_

#include <optional>
#include <string>
#include <vector>

namespace drevix::probe {

struct DesktopRoots {
  // Data directories, the most important first, each with applications/
  // (desktop entries) and metainfo/ and appdata/ (AppStream).
  std::vector<std::string> dataDirectories;
  // Flatpak installations, user before system, each with app/ and
  // exports/share/ (itself one of the data directories as a rule).
  std::vector<std::string> flatpakInstallations;
  // The data directory whose entries snapd writes for snaps, and the folder
  // the snaps are mounted in (NAME/current/meta/snap.yaml).
  std::string snapDesktop;
  std::string snapMounts;
  // Where a program named without a folder is looked for.
  std::vector<std::string> programDirectories;
  // The database of the system's packages (dpkg's), and the folders no
  // package installs into, whose files are not looked for there.
  std::string dpkgDatabase;
  std::vector<std::string> packagelessFolders;
};

// What the environment says about those places; absent, empty and relative
// values leave their defaults.
struct DesktopSettings {
  std::string home;                             // the user's home directory, or empty
  std::optional<std::string> dataHome;          // XDG_DATA_HOME
  std::optional<std::string> dataDirs;          // XDG_DATA_DIRS
  std::optional<std::string> flatpakUserDir;    // FLATPAK_USER_DIR
  std::optional<std::string> flatpakSystemDir;  // FLATPAK_SYSTEM_DIR
};


// The data directories in order: the user's ($XDG_DATA_HOME, default
// HOME/.local/share); then the Flatpak installations' exports/share, user
// ($FLATPAK_USER_DIR, default DATAHOME/flatpak) before system
// ($FLATPAK_SYSTEM_DIR, default /var/lib/flatpak), each unless
// $XDG_DATA_DIRS lists it; then $XDG_DATA_DIRS (default
// /usr/local/share:/usr/share); then snapd's /var/lib/snapd/desktop unless
// listed. A directory given twice counts where it comes first. Snaps are
// mounted in /snap; programs are looked for where a login shell's PATH has
// them on Debian. The dpkg database is /var/lib/dpkg, where Debian's
// packages install nothing below the home directories, /root, /usr/local
// (Debian Policy 9.1) and the folders for temporary and run-time files.
DesktopRoots desktopRoots(const DesktopSettings& settings);

}  // namespace drevix::probe

#endif  // DREVIX_PROBE_DESKTOP_DESKTOP_PLACES_H_
