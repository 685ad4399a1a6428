#include "authoring/delta/content_pair.h"

#include <algorithm>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

// How many of a[0, n) equal b[0, n). The matcher scores every candidate
// diagonal with this over short windows, so it runs a vector at a time
// where the machine has vectors.
int64_t equalBytes(const uint8_t* a, const uint8_t* b, int64_t n) {
  int64_t count = 0, k = 0;
#if defined(__SSE2__)
  // Each byte of the counter takes one equal byte per vector: 255 vectors
  // at most before they are summed.
  constexpr int64_t kVectorsPerSum = 255;
  while (n - k >= 16) {
    int64_t end = k + 16 * std::min(kVectorsPerSum, (n - k) / 16);
    __m128i counts = _mm_setzero_si128();
    for (; k < end; k += 16) {
      __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + k));
      __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + k));
      counts = _mm_sub_epi8(counts, _mm_cmpeq_epi8(x, y));  // equal bytes compare as -1
    }
    __m128i sums = _mm_sad_epu8(counts, _mm_setzero_si128());
    count += _mm_cvtsi128_si64(sums) + _mm_cvtsi128_si64(_mm_unpackhi_epi64(sums, sums));
  }
#endif
  for (; k + 8 <= n; k += 8) count += zeroBytes(load64(a + k) ^ load64(b + k));
  for (; k < n; ++k) count += a[k] == b[k];
  return count;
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
  return count + equalBytes(pair.newData + lo, pair.oldData + (lo + diagonal), hi - lo);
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
