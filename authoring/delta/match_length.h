// How many bytes two places have in common, compared a word at a time: the
// matcher's longest loops walk equal bytes, often thousands in a row.
#ifndef DREVIX_AUTHORING_DELTA_MATCH_LENGTH_H_
#define DREVIX_AUTHORING_DELTA_MATCH_LENGTH_H_

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace drevix {

namespace match_length_detail {

// Unaligned loads go through memcpy, which compiles to one load.
inline uint64_t load64(const uint8_t* p) {
  uint64_t word;
  std::memcpy(&word, p, sizeof word);
  return word;
}

// Of two unequal words, how many of their lowest-addressed bytes agree.
inline size_t equalLowBytes(uint64_t difference) {
  if constexpr (std::endian::native == std::endian::little) {
    return static_cast<size_t>(std::countr_zero(difference)) / 8;
  } else {
    return static_cast<size_t>(std::countl_zero(difference)) / 8;
  }
}

// The same counted from the highest-addressed byte down.
inline size_t equalHighBytes(uint64_t difference) {
  if constexpr (std::endian::native == std::endian::little) {
    return static_cast<size_t>(std::countl_zero(difference)) / 8;
  } else {
    return static_cast<size_t>(std::countr_zero(difference)) / 8;
  }
}

}  // namespace match_length_detail

// The largest n <= limit with a[0, n) equal to b[0, n). Both must hold
// `limit` readable bytes.
inline size_t matchLength(const uint8_t* a, const uint8_t* b, size_t limit) {
  using namespace match_length_detail;
  size_t k = 0;
#if defined(__SSE2__)
  // Sixteen bytes a compare where the machine has vectors: the runs walked
  // are mostly long.
  for (; limit - k >= 16; k += 16) {
    __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + k));
    __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + k));
    auto equal = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(x, y)));
    if (equal != 0xffff) return k + static_cast<size_t>(std::countr_zero(~equal));
  }
#endif
  for (; limit - k >= 8; k += 8) {
    uint64_t difference = load64(a + k) ^ load64(b + k);
    if (difference != 0) return k + equalLowBytes(difference);
  }
  while (k < limit && a[k] == b[k]) ++k;
  return k;
}

// The largest n <= limit with the n bytes before `aEnd` equal to the n bytes
// before `bEnd`. Both must have `limit` readable bytes before them.
inline size_t matchLengthBackward(const uint8_t* aEnd, const uint8_t* bEnd, size_t limit) {
  using namespace match_length_detail;
  size_t k = 0;
  for (; limit - k >= 8; k += 8) {
    uint64_t difference = load64(aEnd - k - 8) ^ load64(bEnd - k - 8);
    if (difference != 0) return k + equalHighBytes(difference);
  }
  while (k < limit && aEnd[-1 - static_cast<ptrdiff_t>(k)] == bEnd[-1 - static_cast<ptrdiff_t>(k)]) ++k;
  return k;
}

}  // namespace drevix

#endif  // DREVIX_AUTHORING_DELTA_MATCH_LENGTH_H_
