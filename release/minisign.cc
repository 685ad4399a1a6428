/*
 * Parses, checks and makes minisign files held in memory. The readers cut the text into lines,
 * check the prefix and length of the comments, decode base64 into a fixed number of bytes and copy
 * the fields out by offset. parseSignature fills what verifySignature takes: that compares key
 * ids, then checks the signature over the message hash, then the one over the trusted comment. On
 * the other side readSecretKey fills the key that signMessage signs with. Secret bytes pass
 * through buffers that wipe themselves, and an Error that tests true means failure.
 */
#include "release/minisign.h"

#include <sodium.h>

#include <cstdio>
#include <vector>

namespace drevix {
namespace {

constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";
constexpr size_t kMaxUntrustedComment = 1024;
constexpr size_t kMaxTrustedComment = 8192;
// Past minisign's own strongest setting (2^25 and 1 GiB), with room; a key
// file that asks for more is no key of minisign's.
constexpr uint64_t kMaxOpsLimit = uint64_t{1} << 30;
constexpr uint64_t kMaxMemLimit = uint64_t{1} << 32;
// In order: algorithm, key derivation, checksum algorithm, salt, ops limit, memory limit, key id,
// secret key, checksum. That makes 158 bytes, and the offsets in readSecretKey (6, 38, 46, 54)
// follow from this order.
constexpr size_t kSecretKeyBytes = 2 + 2 + 2 + 32 + 8 + 8 + 8 + 64 + 32;

Error damaged(const std::string& reason) { return {ErrorCode::kReleaseDamaged, reason}; }

// Splits off one line; false when no line end follows it.
bool takeLine(std::string_view& text, std::string_view& line) {
  // A last line without '\n' does not count as a line, and `text` and `line` then stay as they
  // were. "a\nb" gives "a" and leaves "b"; a second call fails.
  size_t end = text.find('\n');
  if (end == std::string_view::npos) return false;
  line = text.substr(0, end);
  text.remove_prefix(end + 1);
  return true;
}

// Exactly `size` bytes of standard base64, with padding and nothing else.
bool decodeBase64(std::string_view text, uint8_t* out, size_t size) {
  size_t length = 0;
  const char* end = nullptr;
  if (sodium_base642bin(out, size, text.data(), text.size(), nullptr, &length, &end, sodium_base64_VARIANT_ORIGINAL) !=
      0) {
    return false;
  }
  // Given `end`, libsodium stops at the first character it cannot use and still reports success,
  // so trailing characters show only in `end`. Input that decodes to fewer bytes shows only in
  // `length`.
  return length == size && end == text.data() + text.size();
}

std::string encodeBase64(const std::vector<uint8_t>& bytes) {
  std::string text(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(text.data(), text.size(), bytes.data(), bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  text.resize(text.size() - 1);  // the terminating NUL
  return text;
}

Error commentLine(std::string_view line, std::string_view prefix, size_t max, std::string& comment) {
  if (line.substr(0, prefix.size()) != prefix) return damaged("no \"" + std::string(prefix) + "\" line");
  // The limit counts the bytes after the prefix: an untrusted comment of 1024 bytes passes, one of
  // 1025 does not.
  if (line.size() - prefix.size() > max) return damaged("a comment longer than " + std::to_string(max) + " bytes");
  comment = line.substr(prefix.size());
  return {};
}

uint64_t littleEndian64(const uint8_t* bytes) {
  uint64_t value = 0;
  // Starts at the last byte, the most significant one, so the result does not depend on the
  // machine's byte order: 01 02 and six zeros give 0x0201.
  for (int i = 7; i >= 0; --i) value = value << 8 | bytes[i];
  return value;
}

// The BLAKE2b-512 hash that the "ED" algorithm signs.
std::array<uint8_t, 64> prehash(std::string_view message) {
  std::array<uint8_t, 64> hash;
  crypto_generichash(hash.data(), hash.size(), reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                     nullptr, 0);
  return hash;
}

// What the second signature covers: the 64 raw signature bytes, then the comment without its
// prefix or line end. Signing and verifying both build it here, so they cannot drift apart.
std::vector<uint8_t> globalMessage(const std::array<uint8_t, 64>& signature, std::string_view trustedComment) {
  std::vector<uint8_t> bytes(signature.begin(), signature.end());
  bytes.insert(bytes.end(), trustedComment.begin(), trustedComment.end());
  return bytes;
}

// Wipes what it holds when it goes.
struct SecretBuffer {
  explicit SecretBuffer(size_t size) : bytes(size) {}
  ~SecretBuffer() { sodium_memzero(bytes.data(), bytes.size()); }
  // Must keep the size it was built with: growing could move the bytes and free the old storage
  // without wiping it.
  std::vector<uint8_t> bytes;
};

// A key file's two lines: an untrusted comment, then exactly `size` bytes
// in base64. `what` is "public key" or "secret key".
Error decodeKeyFile(std::string_view text, const char* what, uint8_t* raw, size_t size) {
  std::string_view line;
  std::string comment;
  const std::string kind = std::string("not a minisign ") + what;
  if (!takeLine(text, line)) return damaged(kind + " (no comment line)");
  Error error = commentLine(line, kUntrusted, kMaxUntrustedComment, comment);
  if (error) return error;
  // The second line needs its line end too, and nothing may follow it, not even an empty line.
  if (!takeLine(text, line) || !text.empty()) return damaged(kind + " (not two lines)");
  if (!decodeBase64(line, raw, size)) return damaged(kind + " (bad base64 or length)");
  return {};
}

Error decodeSecretKey(std::string_view text, SecretBuffer& raw) {
  if (Error error = decodeKeyFile(text, "secret key", raw.bytes.data(), raw.bytes.size())) return error;
  const uint8_t* bytes = raw.bytes.data();
  if (bytes[0] != 'E' || bytes[1] != 'd') return damaged("a secret key of another algorithm than Ed25519");
  if (bytes[4] != 'B' || bytes[5] != '2') return damaged("a secret key with another checksum than BLAKE2b");
  // Two zero bytes mark a key stored unencrypted. Once this check has passed, bytes[2] == 'S'
  // alone tells an encrypted key, and the callers rely on that.
  bool scrypt = bytes[2] == 'S' && bytes[3] == 'c';
  if (!scrypt && (bytes[2] != 0 || bytes[3] != 0)) return damaged("a secret key of another key derivation than scrypt");
  return {};
}

bool isZero(const uint8_t* bytes, size_t size) { return sodium_is_zero(bytes, size) == 1; }

}  // namespace

std::string keyIdText(const KeyId& id) {
  // 64 bits are at most 16 hex digits, plus the terminating NUL.
  char text[17];
  std::snprintf(text, sizeof text, "%llX", static_cast<unsigned long long>(littleEndian64(id.data())));
  return text;
}

Error parsePublicKey(std::string_view text, MinisignPublicKey& key) {
  uint8_t raw[42];
  if (Error error = decodeKeyFile(text, "public key", raw, sizeof raw)) return error;
  if (raw[0] != 'E' || raw[1] != 'd') return damaged("a public key of another algorithm than Ed25519");
  // `key` is written only after every check has passed, so a refused file leaves it unchanged. The
  // 42 bytes are algorithm (2), id (8) and key (32).
  std::copy(raw + 2, raw + 10, key.id.begin());
  std::copy(raw + 10, raw + 42, key.key.begin());
  return {};
}

Error parseSignature(std::string_view text, MinisignSignature& signature) {
  // Comes before any parsing. The longest comments allowed, their prefixes, both base64 lines and
  // four line ends make 9444 bytes, so this bound turns away no file that the checks below would
  // accept.
  if (text.size() > kMaxSignatureBytes)
    return damaged("a signature larger than " + std::to_string(kMaxSignatureBytes) + " bytes");
  std::string_view line;
  if (!takeLine(text, line)) return damaged("not a minisign signature (no comment line)");
  // Fields are filled as the lines are read, so after an error `signature` may be partly written
  // and must not be used.
  Error error = commentLine(line, kUntrusted, kMaxUntrustedComment, signature.untrustedComment);
  if (error) return error;
  // Algorithm (2), key id (8) and signature (64).
  uint8_t raw[74];
  if (!takeLine(text, line) || !decodeBase64(line, raw, sizeof raw)) {
    return damaged("not a minisign signature (bad base64 or length in its second line)");
  }
  if (raw[0] == 'E' && raw[1] == 'd')
    return damaged("a signature of the legacy Ed algorithm, not ED (minisign -S makes ED)");
  if (raw[0] != 'E' || raw[1] != 'D') return damaged("a signature of an unknown algorithm, not ED");
  std::copy(raw + 2, raw + 10, signature.id.begin());
  std::copy(raw + 10, raw + 74, signature.signature.begin());
  if (!takeLine(text, line)) return damaged("not a minisign signature (no trusted comment line)");
  error = commentLine(line, kTrusted, kMaxTrustedComment, signature.trustedComment);
  if (error) return error;
  if (!takeLine(text, line) || !decodeBase64(line, signature.globalSignature.data(), 64)) {
    return damaged("not a minisign signature (bad base64 or length in its fourth line)");
  }
  if (!text.empty()) return damaged("not a minisign signature (more than four lines)");
  return {};
}

Error verifySignature(const MinisignPublicKey& key, std::string_view message, const MinisignSignature& signature) {
  // Negative is failure; 1 means that libsodium was already started, which is fine here.
  if (sodium_init() < 0) return {ErrorCode::kInternal, "libsodium cannot start"};
  // Neither signature covers the id, so a match proves nothing by itself. Comparing it first lets
  // the error name both keys instead of reporting a changed message.
  if (signature.id != key.id) {
    return {ErrorCode::kNotAuthentic,
            "signed by key " + keyIdText(signature.id) + ", not by the key given (" + keyIdText(key.id) + ")"};
  }
  std::array<uint8_t, 64> hash = prehash(message);
  if (crypto_sign_verify_detached(signature.signature.data(), hash.data(), hash.size(), key.key.data()) != 0) {
    return {ErrorCode::kNotAuthentic, "the signature does not verify: the manifest is not the one signed"};
  }
  // Built from the signature just verified, so a trusted comment taken from another signature file
  // of the same key fails here.
  std::vector<uint8_t> global = globalMessage(signature.signature, signature.trustedComment);
  if (crypto_sign_verify_detached(signature.globalSignature.data(), global.data(), global.size(), key.key.data()) !=
      0) {
    return {ErrorCode::kNotAuthentic, "the trusted comment's signature does not verify"};
  }
  return {};
}

MinisignSecretKey::~MinisignSecretKey() { sodium_memzero(key.data(), key.size()); }

bool secretKeyIsEncrypted(std::string_view text) {
  SecretBuffer raw(kSecretKeyBytes);
  // An Error that tests false is success, hence the negation; bytes[2] is looked at only in a key
  // that decoded.
  return !decodeSecretKey(text, raw) && raw.bytes[2] == 'S';
}

Error readSecretKey(std::string_view text, std::string_view password, MinisignSecretKey& key) {
  if (sodium_init() < 0) return {ErrorCode::kInternal, "libsodium cannot start"};
  SecretBuffer raw(kSecretKeyBytes);
  Error error = decodeSecretKey(text, raw);
  if (error) return error;
  uint8_t* bytes = raw.bytes.data();
  uint8_t* keynum = bytes + 54;  // the key id, the secret key and the checksum
  if (bytes[2] == 'S') {
    uint64_t ops = littleEndian64(bytes + 38);
    uint64_t mem = littleEndian64(bytes + 46);
    // The limits come from the file, so they are checked before scrypt spends time and memory on
    // them.
    if (ops > kMaxOpsLimit || mem > kMaxMemLimit) return damaged("a secret key whose scrypt limits are out of bounds");
    SecretBuffer stream(104);
    if (crypto_pwhash_scryptsalsa208sha256(stream.bytes.data(), stream.bytes.size(), password.data(), password.size(),
                                           bytes + 6, ops, static_cast<size_t>(mem)) != 0) {
      return {ErrorCode::kNoMemory, "not enough memory to decrypt the secret key"};
    }
    // XOR with the same stream both encrypts and decrypts. The 104 bytes are id (8), secret key
    // (64) and checksum (32); the fields before them are stored in the clear.
    for (size_t i = 0; i < 104; ++i) keynum[i] ^= stream.bytes[i];
  }
  // The checksum covers the algorithm bytes, the id and the decrypted secret key. A wrong password
  // gives another stream, so the result does not match its checksum.
  SecretBuffer checked(2 + 8 + 64);
  checked.bytes[0] = 'E';
  checked.bytes[1] = 'd';
  std::copy(keynum, keynum + 72, checked.bytes.begin() + 2);
  uint8_t checksum[32];
  crypto_generichash(checksum, sizeof checksum, checked.bytes.data(), checked.bytes.size(), nullptr, 0);
  // A zero checksum is let through for an unencrypted key only. For an encrypted key every
  // mismatch counts as a wrong password.
  if (sodium_memcmp(checksum, keynum + 72, sizeof checksum) != 0 && (bytes[2] == 'S' || !isZero(keynum + 72, 32))) {
    return bytes[2] == 'S' ? Error{ErrorCode::kNotAuthentic, "wrong password for the secret key"}
                           : damaged("a secret key whose checksum does not match");
  }
  // minisign -W leaves the checksum of an unencrypted key zero: the key's
  // public half, made again from its seed, stands for it.
  SecretBuffer remade(64);
  uint8_t publicKey[32];
  // libsodium's 64-byte Ed25519 secret key is the 32-byte seed followed by the public key.
  // Remaking the pair from the seed therefore tests the stored public half, for encrypted keys
  // too.
  crypto_sign_seed_keypair(publicKey, remade.bytes.data(), keynum + 8);
  if (sodium_memcmp(remade.bytes.data(), keynum + 8, 64) != 0) return damaged("a secret key whose halves do not match");
  std::copy(keynum, keynum + 8, key.id.begin());
  std::copy(keynum + 8, keynum + 72, key.key.begin());
  return {};
}

std::string signMessage(const MinisignSecretKey& key, std::string_view message, std::string_view trustedComment,
                        std::string_view untrustedComment) {
  std::array<uint8_t, 64> hash = prehash(message);
  std::array<uint8_t, 64> signature;
  crypto_sign_detached(signature.data(), nullptr, hash.data(), hash.size(), key.key.data());
  std::vector<uint8_t> global = globalMessage(signature, trustedComment);
  std::array<uint8_t, 64> globalSignature;
  crypto_sign_detached(globalSignature.data(), nullptr, global.data(), global.size(), key.key.data());
  // The same 74 bytes that parseSignature takes apart: algorithm, key id, signature.
  std::vector<uint8_t> first = {'E', 'D'};
  first.insert(first.end(), key.id.begin(), key.id.end());
  first.insert(first.end(), signature.begin(), signature.end());
  return std::string(kUntrusted) + std::string(untrustedComment) + "\n" + encodeBase64(first) + "\n" +
         std::string(kTrusted) + std::string(trustedComment) + "\n" +
         encodeBase64({globalSignature.begin(), globalSignature.end()}) + "\n";
}

}  // namespace drevix
