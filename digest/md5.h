// MD5 message digest (RFC 1321), computed incrementally.
//
// The patch format names files by the MD5 of their whole content; this is the
// one implementation every program of the toolkit uses for it.
#ifndef DREVIX_DIGEST_MD5_H_
#define DREVIX_DIGEST_MD5_H_

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

namespace drevix {

// The 16-byte MD5 value of a content, compared byte for byte; ordered as
// its bytes are, so that digests key ordered maps.
struct Digest {
  std::array<uint8_t, 16> bytes{};

  friend bool operator==(const Digest&, const Digest&) = default;
  friend auto operator<=>(const Digest&, const Digest&) = default;
};

// Start with the default constructor, feed pieces with update(), then finish().
// After finish() the object must be reset() before it is fed again.
class Md5 {
 public:
  Md5() { reset(); }

  void reset();
  void update(const void* data, size_t length);
  Digest finish();

  // Feeds the same number of bytes to two digests, `a` from `dataA` and `b`
  // from `dataB`: the same results as two updates, in not much more time
  // than one, since one MD5 leaves most of a core idle.
  static void updateBoth(Md5& a, const void* dataA, Md5& b, const void* dataB, size_t length);

 private:
  void compress(const uint8_t* blocks, size_t count);
  static void compressTwo(uint32_t stateA[4], const uint8_t* blocksA, uint32_t stateB[4], const uint8_t* blocksB,
                          size_t count);
  void topUp(const uint8_t*& p, size_t& length);
  void absorb(const uint8_t* p, size_t length);

  uint32_t state_[4];
  uint64_t length_;  // bytes fed so far; the bit count is taken modulo 2^64
  uint8_t pending_[64];
  size_t pendingLength_;
};

// MD5 of the first `length` bytes, fed in pieces of at most 16384 bytes as
// the applier's design asks; a length of 0 or less gives the digest of empty
// content.
void digestBuffer(const uint8_t* data, int64_t length, Digest& digest);

// Digest of the whole content of an open file, read from its start in pieces
// of 16384 bytes. An empty file has the digest of empty content. Returns 0, or
// -1 when the file cannot be positioned or a read fails before its end.
int digestFile(FILE* file, Digest& digest);

// digestFile, and beside it the digest of `besideSize` bytes in memory,
// hashed side by side with the file's (Md5::updateBoth): both in about the
// time of the longer one alone. `besideDigest` is set only on success.
int digestFileBeside(FILE* file, Digest& digest, const uint8_t* beside, size_t besideSize, Digest& besideDigest);

// digestFile of two open files, hashed side by side as far as the shorter
// one goes: both in about the time of the longer one alone. Returns 0, or
// -1 when either fails as digestFile does (`which` then tells which, 0 or
// 1); the digests are set only on success.
int digestFilesBeside(FILE* first, Digest& firstDigest, FILE* second, Digest& secondDigest, int& which);

// The digest spelled as 32 hexadecimal characters, upper-case.
std::string toHex(const Digest& digest);

}  // namespace drevix

#endif  // DREVIX_DIGEST_MD5_H_
