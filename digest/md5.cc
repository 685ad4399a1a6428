#include "digest/md5.h"

#include <sys/types.h>

#include <algorithm>
#include <cstring>

#include "common/stdio_file.h"
#include "digest/md5_pairing.h"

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

#define DREVIX_MD5_F(x, y, z) ((z) ^ ((x) & ((y) ^ (z))))
#define DREVIX_MD5_G(x, y, z) (((x) & (z)) + ((y) & ~(z)))
#define DREVIX_MD5_H(x, y, z) ((x) ^ (y) ^ (z))
#define DREVIX_MD5_I(x, y, z) ((y) ^ ((x) | ~(z)))

// The 64 steps: round function, the roles of the four words, message word,
// constant and rotation; written once for the one-chain and two-chain forms.
#define DREVIX_MD5_ROUNDS(STEP) \
  STEP(F, a, b, c, d, 0, 0xd76aa478u, 7) \
  STEP(F, d, a, b, c, 1, 0xe8c7b756u, 12) \
  STEP(F, c, d, a, b, 2, 0x242070dbu, 17) \
  STEP(F, b, c, d, a, 3, 0xc1bdceeeu, 22) \
  STEP(F, a, b, c, d, 4, 0xf57c0fafu, 7) \
  STEP(F, d, a, b, c, 5, 0x4787c62au, 12) \
  STEP(F, c, d, a, b, 6, 0xa8304613u, 17) \
  STEP(F, b, c, d, a, 7, 0xfd469501u, 22) \
  STEP(F, a, b, c, d, 8, 0x698098d8u, 7) \
  STEP(F, d, a, b, c, 9, 0x8b44f7afu, 12) \
  STEP(F, c, d, a, b, 10, 0xffff5bb1u, 17) \
  STEP(F, b, c, d, a, 11, 0x895cd7beu, 22) \
  STEP(F, a, b, c, d, 12, 0x6b901122u, 7) \
  STEP(F, d, a, b, c, 13, 0xfd987193u, 12) \
  STEP(F, c, d, a, b, 14, 0xa679438eu, 17) \
  STEP(F, b, c, d, a, 15, 0x49b40821u, 22) \
  STEP(G, a, b, c, d, 1, 0xf61e2562u, 5) \
  STEP(G, d, a, b, c, 6, 0xc040b340u, 9) \
  STEP(G, c, d, a, b, 11, 0x265e5a51u, 14) \
  STEP(G, b, c, d, a, 0, 0xe9b6c7aau, 20) \
  STEP(G, a, b, c, d, 5, 0xd62f105du, 5) \
  STEP(G, d, a, b, c, 10, 0x02441453u, 9) \
  STEP(G, c, d, a, b, 15, 0xd8a1e681u, 14) \
  STEP(G, b, c, d, a, 4, 0xe7d3fbc8u, 20) \
  STEP(G, a, b, c, d, 9, 0x21e1cde6u, 5) \
  STEP(G, d, a, b, c, 14, 0xc33707d6u, 9) \
  STEP(G, c, d, a, b, 3, 0xf4d50d87u, 14) \
  STEP(G, b, c, d, a, 8, 0x455a14edu, 20) \
  STEP(G, a, b, c, d, 13, 0xa9e3e905u, 5) \
  STEP(G, d, a, b, c, 2, 0xfcefa3f8u, 9) \
  STEP(G, c, d, a, b, 7, 0x676f02d9u, 14) \
  STEP(G, b, c, d, a, 12, 0x8d2a4c8au, 20) \
  STEP(H, a, b, c, d, 5, 0xfffa3942u, 4) \
  STEP(H, d, a, b, c, 8, 0x8771f681u, 11) \
  STEP(H, c, d, a, b, 11, 0x6d9d6122u, 16) \
  STEP(H, b, c, d, a, 14, 0xfde5380cu, 23) \
  STEP(H, a, b, c, d, 1, 0xa4beea44u, 4) \
  STEP(H, d, a, b, c, 4, 0x4bdecfa9u, 11) \
  STEP(H, c, d, a, b, 7, 0xf6bb4b60u, 16) \
  STEP(H, b, c, d, a, 10, 0xbebfbc70u, 23) \
  STEP(H, a, b, c, d, 13, 0x289b7ec6u, 4) \
  STEP(H, d, a, b, c, 0, 0xeaa127fau, 11) \
  STEP(H, c, d, a, b, 3, 0xd4ef3085u, 16) \
  STEP(H, b, c, d, a, 6, 0x04881d05u, 23) \
  STEP(H, a, b, c, d, 9, 0xd9d4d039u, 4) \
  STEP(H, d, a, b, c, 12, 0xe6db99e5u, 11) \
  STEP(H, c, d, a, b, 15, 0x1fa27cf8u, 16) \
  STEP(H, b, c, d, a, 2, 0xc4ac5665u, 23) \
  STEP(I, a, b, c, d, 0, 0xf4292244u, 6) \
  STEP(I, d, a, b, c, 7, 0x432aff97u, 10) \
  STEP(I, c, d, a, b, 14, 0xab9423a7u, 15) \
  STEP(I, b, c, d, a, 5, 0xfc93a039u, 21) \
  STEP(I, a, b, c, d, 12, 0x655b59c3u, 6) \
  STEP(I, d, a, b, c, 3, 0x8f0ccc92u, 10) \
  STEP(I, c, d, a, b, 10, 0xffeff47du, 15) \
  STEP(I, b, c, d, a, 1, 0x85845dd1u, 21) \
  STEP(I, a, b, c, d, 8, 0x6fa87e4fu, 6) \
  STEP(I, d, a, b, c, 15, 0xfe2ce6e0u, 10) \
  STEP(I, c, d, a, b, 6, 0xa3014314u, 15) \
  STEP(I, b, c, d, a, 13, 0x4e0811a1u, 21) \
  STEP(I, a, b, c, d, 4, 0xf7537e82u, 6) \
  STEP(I, d, a, b, c, 11, 0xbd3af235u, 10) \
  STEP(I, c, d, a, b, 2, 0x2ad7d2bbu, 15) \
  STEP(I, b, c, d, a, 9, 0xeb86d391u, 21)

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

void Md5::compress(const uint8_t* blocks, size_t count) {
  uint32_t a0 = state_[0], b0 = state_[1], c0 = state_[2], d0 = state_[3];
  for (; count > 0; --count, blocks += 64) {
    uint32_t x[16];
    for (int i = 0; i < 16; ++i) x[i] = loadLe32(blocks + 4 * i);
    uint32_t a = a0, b = b0, c = c0, d = d0;
#define DREVIX_MD5_ONE(f, a, b, c, d, k, t, s) DREVIX_MD5_STEP(DREVIX_MD5_##f, a, b, c, d, x[k], t, s);
    DREVIX_MD5_ROUNDS(DREVIX_MD5_ONE)
#undef DREVIX_MD5_ONE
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

// Two chains of steps side by side: neither waits on the other, so the core
// runs the second in the cycles the first spends waiting on its own.
void Md5::compressTwo(uint32_t stateA[4], const uint8_t* blocksA, uint32_t stateB[4], const uint8_t* blocksB,
                      size_t count) {
  uint32_t a1 = stateA[0], b1 = stateA[1], c1 = stateA[2], d1 = stateA[3];
  uint32_t a2 = stateB[0], b2 = stateB[1], c2 = stateB[2], d2 = stateB[3];
  for (; count > 0; --count, blocksA += 64, blocksB += 64) {
    uint32_t x1[16], x2[16];
    for (int i = 0; i < 16; ++i) {
      x1[i] = loadLe32(blocksA + 4 * i);
      x2[i] = loadLe32(blocksB + 4 * i);
    }
    uint32_t sa1 = a1, sb1 = b1, sc1 = c1, sd1 = d1;
    uint32_t sa2 = a2, sb2 = b2, sc2 = c2, sd2 = d2;
#define DREVIX_MD5_TWO(f, a, b, c, d, k, t, s)                             \
  DREVIX_MD5_STEP(DREVIX_MD5_##f, a##1, b##1, c##1, d##1, x1[k], t, s); \
  DREVIX_MD5_STEP(DREVIX_MD5_##f, a##2, b##2, c##2, d##2, x2[k], t, s);
    DREVIX_MD5_ROUNDS(DREVIX_MD5_TWO)
#undef DREVIX_MD5_TWO
    a1 += sa1;
    b1 += sb1;
    c1 += sc1;
    d1 += sd1;
    a2 += sa2;
    b2 += sb2;
    c2 += sc2;
    d2 += sd2;
  }
  stateA[0] = a1;
  stateA[1] = b1;
  stateA[2] = c1;
  stateA[3] = d1;
  stateB[0] = a2;
  stateB[1] = b2;
  stateB[2] = c2;
  stateB[3] = d2;
}

// Completes the block an earlier update began, from the front of `p`.
void Md5::topUp(const uint8_t*& p, size_t& length) {
  if (pendingLength_ == 0) return;
  size_t take = std::min(64 - pendingLength_, length);
  std::memcpy(pending_ + pendingLength_, p, take);
  pendingLength_ += take;
  p += take;
  length -= take;
  if (pendingLength_ < 64) return;
  compress(pending_, 1);
  pendingLength_ = 0;
}

// Hashes whole blocks straight from the caller's memory and keeps the rest;
// no block may be pending unless `length` is 0.
void Md5::absorb(const uint8_t* p, size_t length) {
  size_t blocks = length / 64;
  if (blocks > 0) {
    compress(p, blocks);
    p += blocks * 64;
    length -= blocks * 64;
  }
  if (length > 0) {
    std::memcpy(pending_, p, length);
    pendingLength_ = length;
  }
}

void Md5::update(const void* data, size_t length) {
  const uint8_t* p = static_cast<const uint8_t*>(data);
  length_ += length;
  topUp(p, length);
  absorb(p, length);
}

void Md5::updateBoth(Md5& a, const void* dataA, Md5& b, const void* dataB, size_t length) {
  const uint8_t* pa = static_cast<const uint8_t*>(dataA);
  const uint8_t* pb = static_cast<const uint8_t*>(dataB);
  a.length_ += length;
  b.length_ += length;
  size_t la = length, lb = length;
  a.topUp(pa, la);
  b.topUp(pb, lb);
  size_t blocks = std::min(la, lb) / 64;
  if (blocks > 0) {
    compressTwo(a.state_, pa, b.state_, pb, blocks);
    pa += blocks * 64;
    pb += blocks * 64;
    la -= blocks * 64;
    lb -= blocks * 64;
  }
  a.absorb(pa, la);
  b.absorb(pb, lb);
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

namespace {

// The pieces of one file as readPieces reads them, one at a time.
class PieceReader {
 public:
  static constexpr size_t kPiece = 16384;

  // Positions `file` at its start; false when it cannot be read at all.
  bool start(FILE* file) {
    file_ = file;
    buffer_ = allocateBytes(kPiece);
    if (!buffer_ || fseeko(file, 0, SEEK_END) != 0) return false;
    remaining_ = ftello(file);
    return remaining_ >= 0 && fseeko(file, 0, SEEK_SET) == 0;
  }

  // The next piece into `piece`, with `length` 0 at the end; false when a
  // read fails or the file became shorter. Only the size the file had at
  // the start counts, even if it grows meanwhile.
  bool next(const uint8_t*& piece, size_t& length) {
    piece = buffer_.get();
    length = 0;
    if (remaining_ == 0) return true;
    size_t want = remaining_ < static_cast<int64_t>(kPiece) ? static_cast<size_t>(remaining_) : kPiece;
    length = std::fread(buffer_.get(), 1, want, file_);
    remaining_ -= static_cast<int64_t>(length);
    return length > 0;
  }

 private:
  FILE* file_ = nullptr;
  HeapBytes buffer_;
  int64_t remaining_ = 0;
};

// Reads the whole content of `file` from its start in pieces of 16384
// bytes, handing each to `feed`. Returns 0, or -1 as digestFile does.
template <typename Feed>
int readPieces(FILE* file, Feed feed) {
  PieceReader reader;
  if (!reader.start(file)) return -1;
  for (;;) {
    const uint8_t* piece;
    size_t length;
    if (!reader.next(piece, length)) return -1;
    if (length == 0) return 0;
    feed(piece, length);
  }
}

}  // namespace

int digestFile(FILE* file, Digest& digest) { return digestFile(file, digest, nullptr); }

int digestFile(FILE* file, Digest& digest, Md5Pairing* pairing) {
  Md5 md5;
  int rc = readPieces(file, [&](const uint8_t* piece, size_t length) {
    if (pairing) {
      pairing->hostUpdate(md5, piece, length);
    } else {
      md5.update(piece, length);
    }
  });
  if (rc == 0) digest = md5.finish();
  return rc;
}

int digestFileBeside(FILE* file, Digest& digest, const uint8_t* beside, size_t besideSize, Digest& besideDigest) {
  Md5 md5, other;
  size_t done = 0;
  int rc = readPieces(file, [&](const uint8_t* piece, size_t length) {
    size_t both = std::min(length, besideSize - done);
    Md5::updateBoth(md5, piece, other, beside + done, both);
    md5.update(piece + both, length - both);
    done += both;
  });
  if (rc != 0) return rc;
  other.update(beside + done, besideSize - done);
  digest = md5.finish();
  besideDigest = other.finish();
  return 0;
}

int digestFilesBeside(FILE* first, Digest& firstDigest, FILE* second, Digest& secondDigest, int& which) {
  PieceReader readers[2];
  Md5 md5[2];
  const uint8_t* piece[2] = {};
  size_t length[2] = {};
  bool ended[2] = {};
  FILE* files[2] = {first, second};
  for (which = 0; which < 2; ++which) {
    if (!readers[which].start(files[which])) return -1;
  }
  // Each file's piece is refilled once it is used up; while both have
  // bytes, as many as both have are hashed side by side.
  for (;;) {
    for (which = 0; which < 2; ++which) {
      if (length[which] == 0 && !ended[which]) {
        if (!readers[which].next(piece[which], length[which])) return -1;
        ended[which] = length[which] == 0;
      }
    }
    if (ended[0] || ended[1]) break;
    size_t both = std::min(length[0], length[1]);
    Md5::updateBoth(md5[0], piece[0], md5[1], piece[1], both);
    for (int k = 0; k < 2; ++k) {
      piece[k] += both;
      length[k] -= both;
    }
  }
  // What is left of the longer one, alone.
  for (which = 0; which < 2; ++which) {
    while (!ended[which]) {
      md5[which].update(piece[which], length[which]);
      if (!readers[which].next(piece[which], length[which])) return -1;
      ended[which] = length[which] == 0;
    }
  }
  firstDigest = md5[0].finish();
  secondDigest = md5[1].finish();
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
