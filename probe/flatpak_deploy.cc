/*
 * Finds the folder of an application's active deployment in a Flatpak installation, and reads the
 * appdata version out of a deploy record. The folder comes from reading two links as text, current
 * and then active, and each part must be a plain name before it joins the path. Both functions
 * answer nothing when a step fails.
 */
#include "probe/flatpak_deploy.h"

#include <glib.h>

#include "probe/files.h"
#include "probe/glib_handles.h"

namespace drevix::probe {

std::optional<std::string> deployAppdataVersion(std::string_view record) {
  if (record.size() > kMaxDeployRecordSize) return std::nullopt;
  GlibPtr<GBytes> bytes(g_bytes_new(record.data(), record.size()));
  // Not trusted: GVariant then reads damaged data as default values.
  GlibPtr<GVariant> deploy(g_variant_ref_sink(
      g_variant_new_from_bytes(G_VARIANT_TYPE(kDeployRecordType), bytes.get(), FALSE)));
  // Child 4 has to be the metadata dictionary, so this index changes along with kDeployRecordType.
  GlibPtr<GVariant> metadata(g_variant_get_child_value(deploy.get(), 4));
  GlibPtr<GVariant> version(g_variant_lookup_value(metadata.get(), "appdata-version", G_VARIANT_TYPE_STRING));
  if (!version) return std::nullopt;
  gsize length = 0;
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
  // "x86_64/stable" passes. "a/b/c" fails because "b/c" still holds a slash, and an absolute
  // target fails because nothing stands before its first slash.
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

}  // namespace drevix::probe
