/*
 * Builds, from settings passed in, the ordered folder lists in which applications are searched
 * for. Small helpers drop relative or empty paths and tidy the rest, and desktopRoots chains the
 * results. The data home is settled first because the user's Flatpak folder defaults to a place
 * below it. The listed data directories are split before the Flatpak exports are added, because an
 * exports folder found among them keeps its listed place. The result may name folders that do not
 * exist.
 */
#include "probe/desktop/desktop_places.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "probe/text/tidy_path.h"

namespace drevix::probe {
namespace {

constexpr const char* kSnapDesktop = "/var/lib/snapd/desktop";
constexpr const char* kSnapMounts = "/snap";
constexpr const char* kFlatpakSystem = "/var/lib/flatpak";
constexpr const char* kDpkgDatabase = "/var/lib/dpkg";

// The tidied form of an absolute directory, or nothing for any other text.
std::optional<std::string> absoluteDirectory(std::string_view path) {
  if (path.empty() || path.front() != '/') return std::nullopt;
  return tidyPath(path);
}

std::optional<std::string> absoluteSetting(const std::optional<std::string>& path) {
  return path ? absoluteDirectory(std::string_view(*path)) : std::nullopt;
}

std::string joined(const std::string& directory, const char* name) {
  std::string path = directory;
  // The root already ends in a slash: "/" and "flatpak" give "/flatpak", not "//flatpak".
  if (path != "/") path += '/';
  return path += name;
}

// The absolute directories of a colon-separated list; relative ones are
// invalid there and left out.
std::vector<std::string> directoryList(std::string_view list) {
  std::vector<std::string> directories;
  size_t at = 0;
  // With "<=" an empty list still takes one turn, whose empty piece is dropped. "rel:" gives the
  // pieces "rel" and "", and neither is absolute.
  while (at <= list.size()) {
    size_t end = list.find(':', at);
    if (end == std::string_view::npos) end = list.size();
    if (std::optional<std::string> directory = absoluteDirectory(list.substr(at, end - at))) {
      directories.push_back(*directory);
    }
    at = end + 1;
  }
  return directories;
}

bool contains(const std::vector<std::string>& list, const std::string& item) {
  for (const std::string& present : list) {
    if (present == item) return true;
  }
  return false;
}

void addOnce(std::vector<std::string>& list, const std::string& item) {
  if (!contains(list, item)) list.push_back(item);
}

}  // namespace

DesktopRoots desktopRoots(const DesktopSettings& settings) {
  DesktopRoots roots;
  std::optional<std::string> dataHome = absoluteSetting(settings.dataHome);
  if (!dataHome && !settings.home.empty()) dataHome = joined(settings.home, ".local/share");
  std::vector<std::string> dataDirs = settings.dataDirs ? directoryList(*settings.dataDirs) : std::vector<std::string>();
  // The defaults depend on what is left, not on whether the variable is set, so "rel:" falls back
  // to them as well.
  if (dataDirs.empty()) dataDirs = {"/usr/local/share", "/usr/share"};

  std::optional<std::string> flatpakUser = absoluteSetting(settings.flatpakUserDir);
  // A data home of /data moves this to /data/flatpak. With neither a home nor a data home there is
  // no user installation.
  if (!flatpakUser && dataHome) flatpakUser = joined(*dataHome, "flatpak");
  std::string flatpakSystem = absoluteSetting(settings.flatpakSystemDir).value_or(kFlatpakSystem);
  if (flatpakUser) roots.flatpakInstallations.push_back(*flatpakUser);
  addOnce(roots.flatpakInstallations, flatpakSystem);

  // Flatpak's own login script puts its exports first where the session
  // does not list them; a cron job has no session, so they are added here
  // whatever the environment says.
  if (dataHome) roots.dataDirectories.push_back(*dataHome);
  for (const std::string& installation : roots.flatpakInstallations) {
    const std::string exports = joined(installation, "exports/share");
    // Adding a listed exports folder here would move it ahead of the directories listed before it;
    // the next loop adds it in its own place.
    if (!contains(dataDirs, exports)) addOnce(roots.dataDirectories, exports);
  }
  for (const std::string& directory : dataDirs) addOnce(roots.dataDirectories, directory);
  addOnce(roots.dataDirectories, kSnapDesktop);

  roots.snapDesktop = kSnapDesktop;
  roots.snapMounts = kSnapMounts;
  roots.programDirectories = {"/usr/local/sbin", "/usr/local/bin", "/usr/sbin", "/usr/bin",
                              "/sbin",           "/bin",           "/usr/local/games", "/usr/games"};
  roots.dpkgDatabase = kDpkgDatabase;
  roots.packagelessFolders = {"/home", "/root", "/usr/local", "/tmp", "/var/tmp", "/run", "/dev/shm"};
  // Needed for homes outside /home, such as /srv/users/u.
  if (!settings.home.empty()) addOnce(roots.packagelessFolders, settings.home);
  return roots;
}

}  // namespace drevix::probe
