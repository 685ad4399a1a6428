/*
 * Computes MD5 over memory or an open file. Input passes through update(), which sends whole
 * 64-byte blocks to compress() and keeps the remainder in pending_ for the next call. finish()
 * feeds the padding and bit count through that same path, then writes out the four state words.
 * digestBuffer() and digestFile() each drive a local Md5 object piece by piece, so they share no
 * state between calls.
 */
#include "digest/md5.h"

#include <sys/types.h>

#include <algorithm>
#include <cstring>

#include "common/stdio_file.h"

namespace drevix {
namespace {

// s must be from 1 to 31, since a shift by 32 is undefined for a 32-bit value; the steps below use
// 4 to 23.
inline uint32_t rotl(uint32_t x, int s) { return (x << s) | (x >> (32 - s)); }

// Built from single bytes, so neither the alignment of p nor the byte order of the machine
// matters: 01 02 03 04 gives 0x04030201.
inline uint32_t loadLe32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

inline void storeLe32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
  p[2] = uint8_t(v >> 16);
  p[3] = uint8_t(v >> 24);
}

// The round functions are written so that as much as possible of each step
// can run before the previous step's result is known: MD5 is one long
// dependency chain and its speed is the length of that chain.
#define DREVIX_MD5_STEP(f, a, b, c, d, x, t, s) \
  a += f(b, c, d) + (x) + (t);                  \
  a = rotl(a, s) + b

// Picks y where x has a 1 bit and z where it has a 0: with x = 1 the two z terms cancel and leave
// y, with x = 0 only z remains.
#define DREVIX_MD5_F(x, y, z) ((z) ^ ((x) & ((y) ^ (z))))
// Picks x where z has a 1 bit and y elsewhere. The two halves never share a set bit, so adding
// them carries nothing and equals an OR. Only the first half needs x, the result of the step
// before, so the second can be added to the sum early.
#define DREVIX_MD5_G(x, y, z) (((x) & (z)) + ((y) & ~(z)))
#define DREVIX_MD5_H(x, y, z) ((x) ^ (y) ^ (z))
#define DREVIX_MD5_I(x, y, z) ((y) ^ ((x) | ~(z)))

}  // namespace

// pending_ needs no clearing, because bytes beyond pendingLength_ are never read.
void Md5::reset() {
  state_[0] = 0x67452301u;
  state_[1] = 0xefcdab89u;
  state_[2] = 0x98badcfeu;
  state_[3] = 0x10325476u;
  length_ = 0;
  pendingLength_ = 0;
}

// Folds `count` consecutive 64-byte blocks into state_. The state lives in locals during the loop
// and is stored once at the end, so a call with several blocks saves the loads and stores between
// them.
void Md5::compress(const uint8_t* blocks, size_t count) {
  uint32_t a0 = state_[0], b0 = state_[1], c0 = state_[2], d0 = state_[3];
  for (; count > 0; --count, blocks += 64) {
    uint32_t x[16];
    for (int i = 0; i < 16; ++i) x[i] = loadLe32(blocks + 4 * i);
    // The steps work on copies, since the block's starting values are added back after the last
    // step.
    uint32_t a = a0, b = b0, c = c0, d = d0;

    // Each step changes only its first variable. The names rotate from line to line instead of the
    // values being moved, and after four lines they are back in place. This round takes the words
    // in order.
    DREVIX_MD5_STEP(DREVIX_MD5_F, a, b, c, d, x[0], 0xd76aa478u, 7);
    DREVIX_MD5_STEP(DREVIX_MD5_F, d, a, b, c, x[1], 0xe8c7b756u, 12);
    DREVIX_MD5_STEP(DREVIX_MD5_F, c, d, a, b, x[2], 0x242070dbu, 17);
    DREVIX_MD5_STEP(DREVIX_MD5_F, b, c, d, a, x[3], 0xc1bdceeeu, 22);
    DREVIX_MD5_STEP(DREVIX_MD5_F, a, b, c, d, x[4], 0xf57c0fafu, 7);
    DREVIX_MD5_STEP(DREVIX_MD5_F, d, a, b, c, x[5], 0x4787c62au, 12);
    DREVIX_MD5_STEP(DREVIX_MD5_F, c, d, a, b, x[6], 0xa8304613u, 17);
    DREVIX_MD5_STEP(DREVIX_MD5_F, b, c, d, a, x[7], 0xfd469501u, 22);
    DREVIX_MD5_STEP(DREVIX_MD5_F, a, b, c, d, x[8], 0x698098d8u, 7);
    DREVIX_MD5_STEP(DREVIX_MD5_F, d, a, b, c, x[9], 0x8b44f7afu, 12);
    DREVIX_MD5_STEP(DREVIX_MD5_F, c, d, a, b, x[10], 0xffff5bb1u, 17);
    DREVIX_MD5_STEP(DREVIX_MD5_F, b, c, d, a, x[11], 0x895cd7beu, 22);
    DREVIX_MD5_STEP(DREVIX_MD5_F, a, b, c, d, x[12], 0x6b901122u, 7);
    DREVIX_MD5_STEP(DREVIX_MD5_F, d, a, b, c, x[13], 0xfd987193u, 12);
    DREVIX_MD5_STEP(DREVIX_MD5_F, c, d, a, b, x[14], 0xa679438eu, 17);
    DREVIX_MD5_STEP(DREVIX_MD5_F, b, c, d, a, x[15], 0x49b40821u, 22);

    // The word index starts at 1 and advances by 5 modulo 16: 1, 6, 11, 0, 5 and so on, so each
    // word is used once in the round.
    DREVIX_MD5_STEP(DREVIX_MD5_G, a, b, c, d, x[1], 0xf61e2562u, 5);
    DREVIX_MD5_STEP(DREVIX_MD5_G, d, a, b, c, x[6], 0xc040b340u, 9);
    DREVIX_MD5_STEP(DREVIX_MD5_G, c, d, a, b, x[11], 0x265e5a51u, 14);
    DREVIX_MD5_STEP(DREVIX_MD5_G, b, c, d, a, x[0], 0xe9b6c7aau, 20);
    DREVIX_MD5_STEP(DREVIX_MD5_G, a, b, c, d, x[5], 0xd62f105du, 5);
    DREVIX_MD5_STEP(DREVIX_MD5_G, d, a, b, c, x[10], 0x02441453u, 9);
    DREVIX_MD5_STEP(DREVIX_MD5_G, c, d, a, b, x[15], 0xd8a1e681u, 14);
    DREVIX_MD5_STEP(DREVIX_MD5_G, b, c, d, a, x[4], 0xe7d3fbc8u, 20);
    DREVIX_MD5_STEP(DREVIX_MD5_G, a, b, c, d, x[9], 0x21e1cde6u, 5);
    DREVIX_MD5_STEP(DREVIX_MD5_G, d, a, b, c, x[14], 0xc33707d6u, 9);
    DREVIX_MD5_STEP(DREVIX_MD5_G, c, d, a, b, x[3], 0xf4d50d87u, 14);
    DREVIX_MD5_STEP(DREVIX_MD5_G, b, c, d, a, x[8], 0x455a14edu, 20);
    DREVIX_MD5_STEP(DREVIX_MD5_G, a, b, c, d, x[13], 0xa9e3e905u, 5);
    DREVIX_MD5_STEP(DREVIX_MD5_G, d, a, b, c, x[2], 0xfcefa3f8u, 9);
    DREVIX_MD5_STEP(DREVIX_MD5_G, c, d, a, b, x[7], 0x676f02d9u, 14);
    DREVIX_MD5_STEP(DREVIX_MD5_G, b, c, d, a, x[12], 0x8d2a4c8au, 20);

    // Here the index starts at 5 and advances by 3 modulo 16: 5, 8, 11, 14, 1.
    DREVIX_MD5_STEP(DREVIX_MD5_H, a, b, c, d, x[5], 0xfffa3942u, 4);
    DREVIX_MD5_STEP(DREVIX_MD5_H, d, a, b, c, x[8], 0x8771f681u, 11);
    DREVIX_MD5_STEP(DREVIX_MD5_H, c, d, a, b, x[11], 0x6d9d6122u, 16);
    DREVIX_MD5_STEP(DREVIX_MD5_H, b, c, d, a, x[14], 0xfde5380cu, 23);
    DREVIX_MD5_STEP(DREVIX_MD5_H, a, b, c, d, x[1], 0xa4beea44u, 4);
    DREVIX_MD5_STEP(DREVIX_MD5_H, d, a, b, c, x[4], 0x4bdecfa9u, 11);
    DREVIX_MD5_STEP(DREVIX_MD5_H, c, d, a, b, x[7], 0xf6bb4b60u, 16);
    DREVIX_MD5_STEP(DREVIX_MD5_H, b, c, d, a, x[10], 0xbebfbc70u, 23);
    DREVIX_MD5_STEP(DREVIX_MD5_H, a, b, c, d, x[13], 0x289b7ec6u, 4);
    DREVIX_MD5_STEP(DREVIX_MD5_H, d, a, b, c, x[0], 0xeaa127fau, 11);
    DREVIX_MD5_STEP(DREVIX_MD5_H, c, d, a, b, x[3], 0xd4ef3085u, 16);
    DREVIX_MD5_STEP(DREVIX_MD5_H, b, c, d, a, x[6], 0x04881d05u, 23);
    DREVIX_MD5_STEP(DREVIX_MD5_H, a, b, c, d, x[9], 0xd9d4d039u, 4);
    DREVIX_MD5_STEP(DREVIX_MD5_H, d, a, b, c, x[12], 0xe6db99e5u, 11);
    DREVIX_MD5_STEP(DREVIX_MD5_H, c, d, a, b, x[15], 0x1fa27cf8u, 16);
    DREVIX_MD5_STEP(DREVIX_MD5_H, b, c, d, a, x[2], 0xc4ac5665u, 23);

    // Here the index starts at 0 and advances by 7 modulo 16: 0, 7, 14, 5, 12.
    DREVIX_MD5_STEP(DREVIX_MD5_I, a, b, c, d, x[0], 0xf4292244u, 6);
    DREVIX_MD5_STEP(DREVIX_MD5_I, d, a, b, c, x[7], 0x432aff97u, 10);
    DREVIX_MD5_STEP(DREVIX_MD5_I, c, d, a, b, x[14], 0xab9423a7u, 15);
    DREVIX_MD5_STEP(DREVIX_MD5_I, b, c, d, a, x[5], 0xfc93a039u, 21);
    DREVIX_MD5_STEP(DREVIX_MD5_I, a, b, c, d, x[12], 0x655b59c3u, 6);
    DREVIX_MD5_STEP(DREVIX_MD5_I, d, a, b, c, x[3], 0x8f0ccc92u, 10);
    DREVIX_MD5_STEP(DREVIX_MD5_I, c, d, a, b, x[10], 0xffeff47du, 15);
    DREVIX_MD5_STEP(DREVIX_MD5_I, b, c, d, a, x[1], 0x85845dd1u, 21);
    DREVIX_MD5_STEP(DREVIX_MD5_I, a, b, c, d, x[8], 0x6fa87e4fu, 6);
    DREVIX_MD5_STEP(DREVIX_MD5_I, d, a, b, c, x[15], 0xfe2ce6e0u, 10);
    DREVIX_MD5_STEP(DREVIX_MD5_I, c, d, a, b, x[6], 0xa3014314u, 15);
    DREVIX_MD5_STEP(DREVIX_MD5_I, b, c, d, a, x[13], 0x4e0811a1u, 21);
    DREVIX_MD5_STEP(DREVIX_MD5_I, a, b, c, d, x[4], 0xf7537e82u, 6);
    DREVIX_MD5_STEP(DREVIX_MD5_I, d, a, b, c, x[11], 0xbd3af235u, 10);
    DREVIX_MD5_STEP(DREVIX_MD5_I, c, d, a, b, x[2], 0x2ad7d2bbu, 15);
    DREVIX_MD5_STEP(DREVIX_MD5_I, b, c, d, a, x[9], 0xeb86d391u, 21);

    // The sums become the starting values of the next block, which makes the result depend on
    // block order.
    a0 += a;
    b0 += b;
    c0 += c;
    d0 += d;
  }
  state_[0] = a0;
  state_[1] = b0;
  state_[2] = c0;
  state_[3] = d0;
}

// Tops up a partial block first, then hashes whole blocks, then stores the rest. With 10 bytes
// pending and 100 fed, 54 complete the block, no further whole block fits, and 46 are left
// pending. On return pendingLength_ is always below 64.
void Md5::update(const void* data, size_t length) {
  const uint8_t* p = static_cast<const uint8_t*>(data);
  length_ += length;
  if (pendingLength_ > 0) {
    size_t take = 64 - pendingLength_;
    if (take > length) take = length;
    std::memcpy(pending_ + pendingLength_, p, take);
    pendingLength_ += take;
    p += take;
    length -= take;
    // The block is still not full, so the input is used up and the bytes must wait for a later
    // call.
    if (pendingLength_ < 64) return;
    compress(pending_, 1);
    pendingLength_ = 0;
  }
  // Whole blocks are hashed straight from the caller's memory.
  size_t blocks = length / 64;
  if (blocks > 0) {
    compress(p, blocks);
    p += blocks * 64;
    length -= blocks * 64;
  }
  // Nothing is pending at this point, so the remainder can go to the start of pending_.
  if (length > 0) {
    std::memcpy(pending_, p, length);
    pendingLength_ = length;
  }
}

// Leaves state_ holding the final value with the padding mixed in, which is why further input
// needs a reset() first.
Digest Md5::finish() {
  // Taken before the padding is fed, because update() adds to length_.
  uint64_t bitCount = length_ * 8;
  // The 0x80 marker is followed by zeros from the initialiser. With 55 bytes pending one byte of
  // padding is enough; with 56 the count no longer fits and 64 are needed, so at most 72 bytes of
  // the array are used.
  uint8_t tail[128] = {0x80};
  // Pad to 56 bytes modulo 64, then the 64-bit little-endian bit count.
  size_t padLength = (pendingLength_ < 56 ? 56 : 120) - pendingLength_;
  uint8_t countBytes[8];
  for (int i = 0; i < 8; ++i) countBytes[i] = uint8_t(bitCount >> (8 * i));
  std::memcpy(tail + padLength, countBytes, 8);
  uint64_t savedLength = length_;
  // Pending bytes, padding and count add up to 64 or 128, so this call compresses the last block
  // and leaves nothing pending.
  update(tail, padLength + 8);
  length_ = savedLength;

  Digest digest;
  for (int i = 0; i < 4; ++i) storeLe32(digest.bytes.data() + 4 * i, state_[i]);
  return digest;
}

// With a length of 0 or less the loop never runs and `data` is not touched, so it may be null.
void digestBuffer(const uint8_t* data, int64_t length, Digest& digest) {
  constexpr int64_t kPiece = 16384;
  Md5 md5;
  for (int64_t fed = 0; fed < length;) {
    int64_t piece = std::min(length - fed, kPiece);
    md5.update(data + fed, static_cast<size_t>(piece));
    fed += piece;
  }
  digest = md5.finish();
}

// `digest` is assigned only on success; on -1 it keeps its old value. The stream's position is
// moved and not restored.
int digestFile(FILE* file, Digest& digest) {
  constexpr size_t kPiece = 16384;
  HeapBytes buffer = allocateBytes(kPiece);
  if (!buffer) return -1;
  Md5 md5;
  // The size is learned by seeking to the end, so the stream must be seekable; a pipe fails here.
  if (fseeko(file, 0, SEEK_END) != 0) return -1;
  int64_t size = ftello(file);
  if (size < 0 || fseeko(file, 0, SEEK_SET) != 0) return -1;

  // Only the first `size` bytes count, even if the file grows meanwhile.
  int64_t remaining = size;
  while (remaining > 0) {
    size_t want = remaining < static_cast<int64_t>(kPiece) ? static_cast<size_t>(remaining) : kPiece;
    // A short read is no failure: only the bytes received are hashed and subtracted, and the loop
    // asks again for the rest.
    size_t got = std::fread(buffer.get(), 1, want, file);
    if (got == 0) return -1;  // the file became shorter, or a read error
    md5.update(buffer.get(), got);
    remaining -= static_cast<int64_t>(got);
  }
  digest = md5.finish();
  return 0;
}

// The high half of each byte comes first, so 0xD4 becomes "D4".
std::string toHex(const Digest& digest) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string text;
  text.reserve(32);
  for (uint8_t byte : digest.bytes) {
    text.push_back(kHex[byte >> 4]);
    text.push_back(kHex[byte & 15]);
  }
  return text;
}

}  // namespace drevix
