// Desktop entries (NAME.desktop files) as the registry reads them: the keys
// of their [Desktop Entry] group that say whether and where an application
// is installed, read with GLib's key-file parser.
#ifndef DREVIX_PROBE_DESKTOP_DESKTOP_ENTRY_H_
#define DREVIX_PROBE_DESKTOP_DESKTOP_ENTRY_H_

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace drevix::probe {

// An entry is a few kilobytes, a few tens with all its translations. GLib
// takes time that grows faster than the size for some shapes (a file of
// nothing but groups), so the cap stays near what real entries need.
constexpr size_t kMaxDesktopEntrySize = 256 * 1024;

// Values are the untranslated ones, with the key-file escapes undone; a
// value that is not UTF-8 counts as absent.
struct DesktopEntry {
  std::optional<std::string> type;             // Type
  std::optional<std::string> name;             // Name
  bool hidden = false;                         // Hidden=true
  std::optional<std::string> tryExec;          // TryExec
  std::optional<std::string> exec;             // Exec
  std::optional<std::string> flatpakId;        // X-Flatpak
  std::optional<std::string> appImageVersion;  // X-AppImage-Version
  std::optional<std::string> appImageOldName;  // X-AppImage-Old-Name
};

// The entry in `bytes`, or nothing when they are not a key file or have no
// [Desktop Entry] group.
std::optional<DesktopEntry> parseDesktopEntry(std::string_view bytes);

// The entry in the regular file at `path`, or nothing when it cannot be
// read, is larger than kMaxDesktopEntrySize or does not parse.
std::optional<DesktopEntry> readDesktopEntry(const std::string& path);

}  // namespace drevix::probe

#endif  // DREVIX_PROBE_DESKTOP_DESKTOP_ENTRY_H_
