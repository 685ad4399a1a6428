// The snap.yaml reader over arbitrary bytes.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "probe/desktop/snap_yaml.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::optional<std::string> version =
      drevix::probe::snapVersion(std::string_view(reinterpret_cast<const char*>(data), size));
  // The version comes out of the text, so a version longer than the whole input traps; no version
  // at all is fine.
  if (version && version->size() > size) __builtin_trap();
  return 0;
}
