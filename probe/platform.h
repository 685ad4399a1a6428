// The platform services Kantelo stands on: text taken from arguments,
// directory locations, application bundles with their information
// dictionaries, and the application registry that finds installed
// applications in a list of folders.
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

// The lower-case form of an ASCII letter; any other byte as it is.
char lowerAscii(char c);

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
// `size` bytes; otherwise returns false.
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

// Writes the value's text and a NUL into `buffer` when the value has text and
// both fit in `size` bytes; otherwise returns false.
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

// Orders two bundle versions: the leading dot-separated numbers by value,
// then the text after them byte by byte. Negative, zero or positive.
int compareVersions(std::string_view a, std::string_view b);

}  // namespace drevix::probe

#endif  // DREVIX_PROBE_PLATFORM_H_
