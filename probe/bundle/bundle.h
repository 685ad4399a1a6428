// Application bundles and their information dictionaries, read from the
// bundle's Info.plist with libplist (XML or binary form).
//
// A bundle is owned through a unique_ptr whose deleter frees it, so the
// owner releases it exactly once. A value read from a bundle belongs to that
// bundle and lives as long as it does.
#ifndef DREVIX_PROBE_BUNDLE_BUNDLE_H_
#define DREVIX_PROBE_BUNDLE_BUNDLE_H_

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "probe/bundle/location.h"

namespace drevix::probe {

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

}  // namespace drevix::probe

#endif  // DREVIX_PROBE_BUNDLE_BUNDLE_H_
