#include "authoring/delta/content_pair.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace drevix {
namespace {

uint64_t load64(const uint8_t* p) {
  uint64_t word;
  std::memcpy(&word, p, sizeof word);
  return word;
}

// Number of zero bytes in a word, exactly: a byte's top bit ends up set only
// when all of its bits were clear; the multiplication sums the flags (a
// population count instruction cannot be assumed).
int zeroBytes(uint64_t word) {
  constexpr uint64_t kLow7 = 0x7f7f7f7f7f7f7f7full;
  constexpr uint64_t kOnes = 0x0101010101010101ull;
  uint64_t spread = (word & kLow7) + kLow7;
  uint64_t flags = (~(spread | word | kLow7)) >> 7;
  return static_cast<int>((flags * kOnes) >> 56);
}

// Index of the lowest-addressed nonzero byte of a nonzero word.
int firstSetByte(uint64_t word) {
  if constexpr (std::endian::native == std::endian::little) return std::countr_zero(word) / 8;
  return std::countl_zero(word) / 8;
}

// The part of new [from, to) whose old counterparts all exist.
void insideOld(const ContentPair& pair, int64_t diagonal, int64_t& from, int64_t& to) {
  from = std::max(from, -diagonal);
  to = std::min(to, pair.oldSize - diagonal);
}

}  // namespace

int64_t countSame(const ContentPair& pair, int64_t from, int64_t to, int64_t diagonal) {
  int64_t count = 0;
  int64_t lo = from, hi = to;
  insideOld(pair, diagonal, lo, hi);
  if (lo >= hi) lo = hi = from;
  // Outside the old content a byte is "same" only when it is 0.
  for (int64_t i = from; i < std::min(lo, to); ++i) count += pair.newData[i] == 0;
  for (int64_t i = std::max(hi, from); i < to; ++i) count += pair.newData[i] == 0;
  const uint8_t* a = pair.newData + lo;
  const uint8_t* b = pair.oldData + (lo + diagonal);
  int64_t n = hi - lo, k = 0;
  for (; k + 8 <= n; k += 8) count += zeroBytes(load64(a + k) ^ load64(b + k));
  for (; k < n; ++k) count += a[k] == b[k];
  return count;
}

int64_t sameRun(const ContentPair& pair, int64_t i, int64_t diagonal, int64_t limit) {
  int64_t end = std::min(pair.newSize, i + limit);
  int64_t lo = i, hi = end;
  insideOld(pair, diagonal, lo, hi);
  if (lo != i || hi <= lo) {  // starts outside the old content: byte by byte
    int64_t k = i;
    while (k < end && pair.same(k, diagonal)) ++k;
    return k - i;
  }
  const uint8_t* a = pair.newData + i;
  const uint8_t* b = pair.oldData + (i + diagonal);
  int64_t n = hi - i, k = 0;
  for (; k + 8 <= n; k += 8) {
    uint64_t x = load64(a + k) ^ load64(b + k);
    if (x != 0) return k + firstSetByte(x);
  }
  while (k < n && a[k] == b[k]) ++k;
  if (k < n) return k;
  k += i;
  while (k < end && pair.same(k, diagonal)) ++k;
  return k - i;
}

}  // namespace drevix
