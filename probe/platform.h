// The platform services Kantelo stands on: text taken from arguments,
// directory locations, application bundles with their information
// dictionaries, the application registry that finds installed bundles in a
// list of folders, and the applications a Linux desktop knows of through its
// desktop entries, AppStream metainfo, Flatpak and Snap.
//
// Every object is owned through a unique_ptr whose deleter frees it, so the
// owner releases it exactly once. A value read from a bundle belongs to that
// bundle and lives as long as it does.
#ifndef DREVIX_PROBE_PLATFORM_H_
#define DREVIX_PROBE_PLATFORM_H_

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace drevix::probe {

// ---- Text ----------------------------------------------------------------

struct Text;
struct TextDeleter {
  void operator()(Text* text) const;
};
using TextPtr = std::unique_ptr<Text, TextDeleter>;

// The text spelled by `utf8`, or null when those bytes are not valid UTF-8.
TextPtr makeText(const char* utf8);
std::string_view textBytes(const Text& text);

// Whether `bytes` can be printed without steering a terminal: they hold no
// C0 control (line ends and tabs among them), no DEL and no C1 control,
// whether spelled in UTF-8 or as a bare byte outside any well-formed
// sequence. Other bytes that are not UTF-8 pass.
bool holdsNoControls(std::string_view bytes);

// The lower-case form of an ASCII letter; any other byte as it is.
inline char lowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Equality with ASCII letters compared without regard to case; every other
// byte must be identical.
bool sameIgnoringCase(std::string_view a, std::string_view b);

// ---- Locations -----------------------------------------------------------

struct Location;
struct LocationDeleter {
  void operator()(Location* location) const;
};
using LocationPtr = std::unique_ptr<Location, LocationDeleter>;

// A location naming the directory at `path`. A relative path is taken
// against the current directory; repeated slashes, "." components and a
// trailing slash are dropped. Null for an empty path, or when the current
// directory cannot be had.
LocationPtr makeDirectoryLocation(const Text& path);
LocationPtr makeDirectoryLocation(std::string_view path);

// The location's full path.
std::string_view locationPath(const Location& location);

// Writes the location's full path and a NUL into `buffer` when both fit in
// `size` bytes and the path holds no controls (holdsNoControls); otherwise
// returns false.
bool writeLocationPath(const Location& location, char* buffer, size_t size);

// ---- Bundles -------------------------------------------------------------

struct Bundle;
struct BundleDeleter {
  void operator()(Bundle* bundle) const;
};
using BundlePtr = std::unique_ptr<Bundle, BundleDeleter>;

// A bundle for the directory that `location` names, or null when no
// directory exists there. A directory without an Info.plist is a bundle with
// an empty information dictionary.
BundlePtr makeBundle(const Location& location);

// One value of a bundle's information dictionary; owned by the bundle.
struct InfoValue;

// The value under `key`, or null when the dictionary has none. The
// dictionary is read on the first call.
const InfoValue* infoValue(Bundle& bundle, const char* key);

// The text a value stands for: a string as it is, an integer or real as
// plain decimal digits. Other kinds of value have no text.
std::optional<std::string> valueText(const InfoValue& value);

// The value when it is a string, else null.
const std::string* valueString(const InfoValue& value);

// Writes the value's text and a NUL into `buffer` when the value has text,
// it holds no controls (holdsNoControls) and both fit in `size` bytes;
// otherwise returns false.
bool writeValueText(const InfoValue& value, char* buffer, size_t size);

// ---- Application registry ------------------------------------------------

// The folders the registry searches, in order of preference.
using ApplicationFolders = std::vector<std::string>;

// /Applications, /System/Applications, /Network/Applications and the
// Applications folder in the user's home directory (from the password
// database; left out when the user has no home there).
ApplicationFolders standardApplicationFolders();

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

// ---- Applications a Linux desktop knows ---------------------------------

// The places a Linux desktop keeps what it knows of installed applications.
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

// The four variables, and the home directory from the password database.
DesktopSettings desktopSettingsFromEnvironment();

// The data directories in order: the user's ($XDG_DATA_HOME, default
// HOME/.local/share); then the Flatpak installations' exports/share, user
// ($FLATPAK_USER_DIR, default DATAHOME/flatpak) before system
// ($FLATPAK_SYSTEM_DIR, default /var/lib/flatpak), each unless
// $XDG_DATA_DIRS lists it; then $XDG_DATA_DIRS (default
// /usr/local/share:/usr/share); then snapd's /var/lib/snapd/desktop unless
// listed. A directory given twice counts where it comes first. Snaps are
// mounted in /snap; programs are looked for where a login shell's PATH has
// them on Debian.
DesktopRoots desktopRoots(const DesktopSettings& settings);

// Everything the registry searches: the bundle folders, then the desktop.
struct RegistryRoots {
  ApplicationFolders applicationFolders;
  DesktopRoots desktop;
};

// standardApplicationFolders() and desktopRoots() of the environment.
RegistryRoots standardRegistryRoots();

struct DesktopApplication;
struct DesktopApplicationDeleter {
  void operator()(DesktopApplication* application) const;
};
using DesktopApplicationPtr = std::unique_ptr<DesktopApplication, DesktopApplicationDeleter>;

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

// Write the application's path or version and a NUL into `buffer` when it
// has one, it holds no controls (holdsNoControls) and both fit in `size`
// bytes; otherwise return false. For a Flatpak the path is the active deployment and the version
// the deploy record's appdata-version, else its metainfo's newest release;
// for a snap, /snap/NAME/current resolved and meta/snap.yaml's version; for
// an AppImage, the .AppImage file and X-AppImage-Version; for any other
// entry, the program it runs (TryExec, else the first word of Exec) and
// the newest release of its AppStream component.
bool writeDesktopApplicationPath(const DesktopApplication& application, char* buffer, size_t size);
bool writeDesktopApplicationVersion(const DesktopApplication& application, char* buffer, size_t size);

// Orders two bundle versions: the leading dot-separated numbers by value,
// then the text after them byte by byte. Negative, zero or positive.
int compareVersions(std::string_view a, std::string_view b);

}  // namespace drevix::probe

#endif  // DREVIX_PROBE_PLATFORM_H_
