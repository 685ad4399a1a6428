/*
 * Computes SHA-256 through libsodium, in one call for bytes in memory and in 64 KiB reads for a
 * descriptor, and converts digests to hex text and back.
 */
#include "digest/sha256.h"

#include <sodium.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "common/error.h"

namespace drevix {

Sha256 sha256Of(std::string_view bytes) {
  Sha256 digest;
  crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  return digest;
}

Error sha256OfFile(int fd, const std::string& shown, Sha256& digest, uint64_t& size) {
  crypto_hash_sha256_state state;
  crypto_hash_sha256_init(&state);
  std::vector<unsigned char> buffer(1 << 16);
  size = 0;
  for (;;) {
    ssize_t got = read(fd, buffer.data(), buffer.size());
    // A signal came before any byte was read, so nothing is lost by reading again.
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return errnoError(ErrorCode::kNewUnreadable, "cannot read", shown);
    if (got == 0) break;
    crypto_hash_sha256_update(&state, buffer.data(), static_cast<size_t>(got));
    size += static_cast<uint64_t>(got);
  }
  // `digest` is written only here, so a failed read leaves it alone, while `size` then holds the
  // bytes read so far.
  crypto_hash_sha256_final(&state, digest.data());
  return {};
}

std::string sha256Hex(const Sha256& digest) {
  static const char kDigits[] = "0123456789abcdef";
  std::string text;
  for (uint8_t byte : digest) {
    text += kDigits[byte >> 4];
    text += kDigits[byte & 15];
  }
  return text;
}

bool parseSha256Hex(std::string_view text, Sha256& digest) {
  if (text.size() != 64) return false;
  for (size_t i = 0; i < 64; ++i) {
    char c = text[i];
    // Upper-case digits give -1 and are refused, so each digest has one accepted spelling.
    int value = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    if (value < 0) return false;
    // The high half comes first: "a7" stores 0xa0, then adds 7 to make 0xa7.
    if (i % 2 == 0)
      digest[i / 2] = static_cast<uint8_t>(value << 4);
    else
      digest[i / 2] = static_cast<uint8_t>(digest[i / 2] | value);
  }
  return true;
}

}  // namespace drevix
