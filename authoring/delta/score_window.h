// Many diagonals weighed against one short window of the new content.
//
// The seed search weighs each look-up's recent diagonals and often a hundred
// of its neighbours in suffix order against the same window: the window is
// held in vectors once, and each diagonal then costs four compares instead of
// a call that works out its bounds again.
#ifndef DREVIX_AUTHORING_DELTA_SCORE_WINDOW_H_
#define DREVIX_AUTHORING_DELTA_SCORE_WINDOW_H_

#include <algorithm>
#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "authoring/delta/content_pair.h"

namespace drevix {

class ScoreWindow {
 public:
  static constexpr int64_t kLength = 64;

  // New positions [i, i + kLength), cut at the end of the new content.
  ScoreWindow(const ContentPair& pair, int64_t i)
      : pair_(pair), i_(i), end_(std::min(pair.newSize, i + kLength)) {
#if defined(__SSE2__)
    whole_ = end_ - i == kLength;
    for (int k = 0; whole_ && k < 4; ++k) {
      bytes_[k] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pair.newData + i + 16 * k));
    }
#endif
  }

  int64_t end() const { return end_; }

  // countSame over the window on `diagonal`.
  int64_t score(int64_t diagonal) const { return weigh(diagonal, 0); }
  // The same, or -1 when sameRun from the window's start on `diagonal`
  // falls short of `leading` (at most 16).
  int64_t seedScore(int64_t diagonal, int64_t leading) const { return weigh(diagonal, leading); }

 private:
  int64_t weigh(int64_t diagonal, int64_t leading) const {
#if defined(__SSE2__)
    int64_t o = i_ + diagonal;
    if (whole_ && leading <= 16 && o >= 0 && o <= pair_.oldSize - kLength) {
      const auto* old = reinterpret_cast<const __m128i*>(pair_.oldData + o);
      __m128i equal = _mm_cmpeq_epi8(_mm_loadu_si128(old), bytes_[0]);
      auto leadingMask = static_cast<unsigned>((1u << leading) - 1);
      if ((static_cast<unsigned>(_mm_movemask_epi8(equal)) & leadingMask) != leadingMask) return -1;
      // Equal bytes compare as -1: each byte of the sum counts up to four.
      for (int k = 1; k < 4; ++k) equal = _mm_add_epi8(equal, _mm_cmpeq_epi8(_mm_loadu_si128(old + k), bytes_[k]));
      __m128i sums = _mm_sad_epu8(_mm_sub_epi8(_mm_setzero_si128(), equal), _mm_setzero_si128());
      return _mm_cvtsi128_si64(sums) + _mm_cvtsi128_si64(_mm_unpackhi_epi64(sums, sums));
    }
#endif
    if (leading > 0 && sameRun(pair_, i_, diagonal, leading) < leading) return -1;
    return countSame(pair_, i_, end_, diagonal);
  }

  const ContentPair& pair_;
  int64_t i_;
  int64_t end_;
#if defined(__SSE2__)
  bool whole_ = false;
  __m128i bytes_[4]{};
#endif
};

}  // namespace drevix

#endif  // DREVIX_AUTHORING_DELTA_SCORE_WINDOW_H_
