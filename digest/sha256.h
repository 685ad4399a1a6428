// SHA-256, the digest that names a release's files and binds its patch files.
// libsodium computes it; nothing here is cryptography of our own.
#ifndef DREVIX_DIGEST_SHA256_H_
#define DREVIX_DIGEST_SHA256_H_

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "drevix/errors.h"

namespace drevix {

using Sha256 = std::array<uint8_t, 32>;

Sha256 sha256Of(std::string_view bytes);

// The digest and size of what the open descriptor `fd` holds, read from its
// current position to its end; `shown` names it in the error.
Error sha256OfFile(int fd, const std::string& shown, Sha256& digest, uint64_t& size);

// 64 lowercase hex digits.
std::string sha256Hex(const Sha256& digest);

// The digest written as sha256Hex writes it; false for any other text.
bool parseSha256Hex(std::string_view text, Sha256& digest);

}  // namespace drevix

#endif  // DREVIX_DIGEST_SHA256_H_
