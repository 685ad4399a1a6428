#include "authoring/delta/content_pair.h"

#include <algorithm>
#include <cstring>

#include "authoring/delta/match_length.h"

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
  int64_t n = hi - i;
  auto k = static_cast<int64_t>(matchLength(pair.newData + i, pair.oldData + (i + diagonal), static_cast<size_t>(n)));
  if (k < n) return k;
  k += i;
  while (k < end && pair.same(k, diagonal)) ++k;
  return k - i;
}

}  // namespace drevix
