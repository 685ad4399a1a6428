/*
 * Loads the bytes of a desktop entry into a GLib key file and copies the wanted keys into a
 * DesktopEntry. readDesktopEntry adds the file access and its size cap, then hands over to
 * parseDesktopEntry.
 */
#include "probe/desktop/desktop_entry.h"

#include <glib.h>

#include "common/regular_file.h"
#include "probe/desktop/glib_handles.h"

namespace drevix::probe {
namespace {

constexpr const char* kGroup = "Desktop Entry";

// The string from GLib is owned by the caller, so GlibPtr frees it after the copy. A key with an
// empty value gives an empty string, which differs from an absent key.
std::optional<std::string> stringValue(GKeyFile* file, const char* key) {
  // The plain getter gives the untranslated value; it refuses one that is
  // not UTF-8.
  GlibPtr<gchar> value(g_key_file_get_string(file, kGroup, key, nullptr));
  if (!value) return std::nullopt;
  return std::string(value.get());
}

}  // namespace

std::optional<DesktopEntry> parseDesktopEntry(std::string_view bytes) {
  GlibPtr<GKeyFile> file(g_key_file_new());
  // Text with only other groups loads without error, so the group is tested separately. No GError
  // is asked for, as each failure gives the same answer.
  if (!g_key_file_load_from_data(file.get(), bytes.data(), bytes.size(), G_KEY_FILE_NONE, nullptr) ||
      !g_key_file_has_group(file.get(), kGroup)) {
    return std::nullopt;
  }
  DesktopEntry entry;
  entry.type = stringValue(file.get(), "Type");
  entry.name = stringValue(file.get(), "Name");
  // A value that is not a boolean reads as false.
  entry.hidden = g_key_file_get_boolean(file.get(), kGroup, "Hidden", nullptr);
  entry.tryExec = stringValue(file.get(), "TryExec");
  entry.exec = stringValue(file.get(), "Exec");
  entry.flatpakId = stringValue(file.get(), "X-Flatpak");
  entry.appImageVersion = stringValue(file.get(), "X-AppImage-Version");
  entry.appImageOldName = stringValue(file.get(), "X-AppImage-Old-Name");
  return entry;
}

std::optional<DesktopEntry> readDesktopEntry(const std::string& path) {
  std::optional<std::string> bytes = readRegularFile(path, kMaxDesktopEntrySize);
  if (!bytes) return std::nullopt;
  return parseDesktopEntry(*bytes);
}

}  // namespace drevix::probe
