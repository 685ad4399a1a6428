// The minisign signature and public key readers over arbitrary bytes, and
// a manifest's whole verification: the input is a signature file, the
// manifest it claims to sign and a public key, split at the first two NULs.
#include <cstdint>
#include <string_view>

#include "release/minisign.h"
#include "release/release_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  size_t first = input.find('\0');
  size_t second = first == std::string_view::npos ? first : input.find('\0', first + 1);
  std::string_view signatureText = input.substr(0, first);
  std::string_view manifestText =
      first == std::string_view::npos ? std::string_view() : input.substr(first + 1, second - first - 1);
  std::string_view keyText = second == std::string_view::npos ? std::string_view() : input.substr(second + 1);

  drevix::MinisignPublicKey key;
  if (drevix::parsePublicKey(keyText, key)) key = drevix::MinisignPublicKey{};
  drevix::Manifest manifest;
  drevix::MinisignSignature signature;
  drevix::Error error = drevix::verifyManifest(manifestText, signatureText, key, manifest, signature);
  if (!error && drevix::trustedComment(manifest) != signature.trustedComment) __builtin_trap();
  return 0;
}
