#include "probe/text/byte_search.h"

#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace drevix::probe {
namespace {

// Whether the needle is at `at`, whose first two bytes are known to match.
bool restMatches(const char* at, std::string_view needle) {
  return std::memcmp(at + 2, needle.data() + 2, needle.size() - 2) == 0;
}

}  // namespace

size_t findBytes(std::string_view haystack, std::string_view needle, size_t from) {
  constexpr size_t npos = std::string_view::npos;
  if (from > haystack.size() || needle.size() > haystack.size() - from) return npos;
  if (needle.empty()) return from;
  if (needle.size() == 1) {
    const void* found = std::memchr(haystack.data() + from, needle[0], haystack.size() - from);
    return found == nullptr ? npos : static_cast<size_t>(static_cast<const char*>(found) - haystack.data());
  }
  const char* const begin = haystack.data();
  // The last position where the needle still fits.
  const size_t last = haystack.size() - needle.size();
  size_t at = from;
#if defined(__SSE2__)
  const __m128i first = _mm_set1_epi8(needle[0]);
  const __m128i second = _mm_set1_epi8(needle[1]);
  // Sixteen candidate positions at a time, while both of their bytes are
  // inside the haystack.
  for (; at + 16 <= last + 1 && at + 17 <= haystack.size(); at += 16) {
    const __m128i here = _mm_loadu_si128(reinterpret_cast<const __m128i*>(begin + at));
    const __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i*>(begin + at + 1));
    unsigned mask = static_cast<unsigned>(
        _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(here, first), _mm_cmpeq_epi8(next, second))));
    while (mask != 0) {
      const size_t candidate = at + static_cast<size_t>(__builtin_ctz(mask));
      if (restMatches(begin + candidate, needle)) return candidate;
      mask &= mask - 1;
    }
  }
#endif
  for (; at <= last; ++at) {
    if (begin[at] == needle[0] && begin[at + 1] == needle[1] && restMatches(begin + at, needle)) return at;
  }
  return npos;
}

}  // namespace drevix::probe
