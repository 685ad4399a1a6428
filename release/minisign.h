// minisign keys and signatures: Ed25519 over the BLAKE2b-512 hash of the
// message (the "ED" algorithm), with a trusted comment that a second
// signature binds to the first. Files are those `minisign -G` and
// `minisign -S` write and `minisign -V` reads. libsodium does every
// computation.
#ifndef DREVIX_RELEASE_MINISIGN_H_
#define DREVIX_RELEASE_MINISIGN_H_

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "drevix/errors.h"

namespace drevix {

using KeyId = std::array<uint8_t, 8>;

// As minisign shows it: the id read as a little-endian number, in uppercase
// hex without leading zeros.
std::string keyIdText(const KeyId& id);

struct MinisignPublicKey {
  KeyId id{};
  std::array<uint8_t, 32> key{};
};

// A key file is a few hundred bytes: a bound for readers that hold one.
inline constexpr size_t kMaxKeyFileBytes = 4096;

// A public key file: "untrusted comment: ..." and the key in base64.
Error parsePublicKey(std::string_view text, MinisignPublicKey& key);

struct MinisignSignature {
  std::string untrustedComment;
  KeyId id{};
  std::array<uint8_t, 64> signature{};
  std::string trustedComment;
  std::array<uint8_t, 64> globalSignature{};
};

// The largest signature file: minisign's longest comments and the base64.
inline constexpr size_t kMaxSignatureBytes = 16384;

// A signature file (.minisig). Anything but four lines of minisign's form,
// an algorithm other than "ED", is kReleaseDamaged.
Error parseSignature(std::string_view text, MinisignSignature& signature);

// kNotAuthentic when `signature` is by another key than `key` or does not
// verify over `message` and its trusted comment.
Error verifySignature(const MinisignPublicKey& key, std::string_view message, const MinisignSignature& signature);

// A secret key, decrypted; wiped when it goes.
class MinisignSecretKey {
 public:
  MinisignSecretKey() = default;
  ~MinisignSecretKey();
  MinisignSecretKey(const MinisignSecretKey&) = delete;
  MinisignSecretKey& operator=(const MinisignSecretKey&) = delete;

  KeyId id{};
  std::array<uint8_t, 64> key{};
};

// Whether the secret key file `text` needs a password (minisign -G without
// -W); false for a file that cannot be read as a key too.
bool secretKeyIsEncrypted(std::string_view text);

// Reads a secret key file and decrypts it with `password` when it is
// encrypted. A wrong password is kNotAuthentic; a damaged file or one of
// another algorithm, kReleaseDamaged.
Error readSecretKey(std::string_view text, std::string_view password, MinisignSecretKey& key);

// The signature file of `message` as `minisign -S -t TRUSTED` writes it.
// The comments must not hold a line end.
std::string signMessage(const MinisignSecretKey& key, std::string_view message, std::string_view trustedComment,
                        std::string_view untrustedComment);

}  // namespace drevix

#endif  // DREVIX_RELEASE_MINISIGN_H_
