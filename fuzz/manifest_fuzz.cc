// The release manifest reader over arbitrary bytes. A manifest has one
// spelling, so whatever it accepts must be written back byte for byte, and
// the signed comment made from it must read as one line.
#include <cstdint>
#include <string_view>

#include "release/manifest.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  drevix::Manifest manifest;
  drevix::Error error = drevix::parseManifest(text, manifest);
  if (error) {
    if (error.code() != drevix::ErrorCode::kReleaseDamaged || !manifest.entries.empty()) __builtin_trap();
    return 0;
  }
  if (drevix::formatManifest(manifest) != text) __builtin_trap();
  if (drevix::trustedComment(manifest).find('\n') != std::string::npos) __builtin_trap();
  return 0;
}
