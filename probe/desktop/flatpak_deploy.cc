/*
 * Finds the directory of a Flatpak application's active deployment and reads the version from its
 * record. deploymentOf picks the installation and leaves the two links to activeDeployment, whose
 * result can be handed to deployedVersion, which reads the file and passes its bytes to
 * deployAppdataVersion. Every step returns nothing on failure, and link targets are checked as
 * plain names before they become part of a path.
 */
#include "probe/desktop/flatpak_deploy.h"

#include <glib.h>

#include "common/directory.h"
#include "common/regular_file.h"
#include "probe/desktop/glib_handles.h"

namespace drevix::probe {

std::optional<std::string> deployAppdataVersion(std::string_view record) {
  if (record.size() > kMaxDeployRecordSize) return std::nullopt;
  // g_bytes_new copies the record, so the variant does not depend on the memory or the alignment
  // of the caller's view.
  GlibPtr<GBytes> bytes(g_bytes_new(record.data(), record.size()));
  // Not trusted: GVariant then reads damaged data as default values.
  GlibPtr<GVariant> deploy(g_variant_ref_sink(
      g_variant_new_from_bytes(G_VARIANT_TYPE(kDeployRecordType), bytes.get(), FALSE)));
  // Children count from 0: in (ssasta{sv}) the two strings are 0 and 1, the subpaths 2, the size 3
  // and the metadata 4.
  GlibPtr<GVariant> metadata(g_variant_get_child_value(deploy.get(), 4));
  // With the type given, the lookup yields null for a value of another type as well as for a
  // missing key, so the string read below is valid.
  GlibPtr<GVariant> version(g_variant_lookup_value(metadata.get(), "appdata-version", G_VARIANT_TYPE_STRING));
  if (!version) return std::nullopt;
  gsize length = 0;
  // The text belongs to `version`, so it is copied into the result before the handle goes.
  const gchar* text = g_variant_get_string(version.get(), &length);
  if (length == 0) return std::nullopt;
  return std::string(text, length);
}

std::optional<std::string> activeDeployment(const std::string& installation, std::string_view appId) {
  if (!isPlainName(appId)) return std::nullopt;
  const std::string app = installation + "/app/" + std::string(appId);
  // current -> ARCH/BRANCH
  std::optional<std::string> current = readLink(app + "/current");
  if (!current) return std::nullopt;
  const size_t slash = current->find('/');
  // Split at the first slash: "x86_64/stable" gives two plain names, while
  // "x86_64/../x86_64/stable" leaves a remainder with slashes in it and is refused.
  if (slash == std::string::npos || !isPlainName(current->substr(0, slash)) ||
      !isPlainName(current->substr(slash + 1))) {
    return std::nullopt;
  }
  // ARCH/BRANCH/active -> COMMIT
  const std::string branch = app + "/" + *current;
  std::optional<std::string> active = readLink(branch + "/active");
  if (!active || !isPlainName(*active)) return std::nullopt;
  std::string deployment = branch + "/" + *active;
  if (!isDirectory(deployment)) return std::nullopt;
  return deployment;
}

std::optional<std::string> deploymentOf(const std::vector<std::string>& installations,
                                        const std::string& entryDataDirectory, std::string_view appId) {
  for (const std::string& installation : installations) {
    // A matching installation settles the answer, even when it has no active deployment; the
    // others are tried only for an entry found outside all exports.
    if (entryDataDirectory == installation + "/exports/share") return activeDeployment(installation, appId);
  }
  for (const std::string& installation : installations) {
    if (std::optional<std::string> deployment = activeDeployment(installation, appId)) return deployment;
  }
  return std::nullopt;
}

std::optional<std::string> deployedVersion(const std::string& deployment) {
  std::optional<std::string> record = readRegularFile(deployment + "/deploy", kMaxDeployRecordSize);
  return record ? deployAppdataVersion(*record) : std::nullopt;
}

}  // namespace drevix::probe
