// Owners for the GLib objects the platform layer uses, each freed by the
// function GLib gives for it.
#ifndef DREVIX_PROBE_DESKTOP_GLIB_HANDLES_H_
#define DREVIX_PROBE_DESKTOP_GLIB_HANDLES_H_

#include <glib.h>

#include <memory>

namespace drevix::probe {

struct GlibDeleter {
  void operator()(GError* error) const { g_error_free(error); }
  void operator()(gchar* text) const { g_free(text); }
  void operator()(GKeyFile* file) const { g_key_file_free(file); }
  void operator()(GVariant* value) const { g_variant_unref(value); }
  void operator()(GBytes* bytes) const { g_bytes_unref(bytes); }
  void operator()(GMarkupParseContext* context) const { g_markup_parse_context_free(context); }
};

template <typename T>
using GlibPtr = std::unique_ptr<T, GlibDeleter>;

}  // namespace drevix::probe

#endif  // DREVIX_PROBE_DESKTOP_GLIB_HANDLES_H_
