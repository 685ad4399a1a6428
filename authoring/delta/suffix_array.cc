#include "authoring/delta/suffix_array.h"

#include <divsufsort.h>
#include <divsufsort64.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <new>

namespace drevix {
namespace {

// The 32-bit sorter counts in int32_t.
constexpr size_t kNarrowLimit = INT32_MAX;

// Length of the common prefix of a and b, both at least `from` long and equal
// before it, looking no further than `limit`.
// Byte by byte on purpose: the loop's exit is predicted, so the search runs
// on to its next probe before the text arrives; a word-wide compare makes
// the next probe wait for the bytes and was slower.
size_t commonPrefix(const uint8_t* a, const uint8_t* b, size_t from, size_t limit) {
  size_t i = from;
  while (i < limit && a[i] == b[i]) ++i;
  return i;
}

}  // namespace

Error SuffixArray::build(const uint8_t* text, size_t size, Width width) {
  text_ = text;
  size_ = size;
  narrow_.reset();
  wide_.reset();
  if (size == 0) return {};
  try {
    if (width == Width::kAuto && size <= kNarrowLimit) {
      narrow_.reset(new int32_t[size]);
      if (divsufsort(text, narrow_.get(), static_cast<saidx_t>(size)) != 0) {
        return fail(ErrorCode::kInternal, "suffix sorting failed");
      }
    } else {
      wide_.reset(new int64_t[size]);
      if (divsufsort64(text, wide_.get(), static_cast<saidx64_t>(size)) != 0) {
        return fail(ErrorCode::kInternal, "suffix sorting failed");
      }
    }
  } catch (const std::bad_alloc&) {
    return fail(ErrorCode::kNoMemory, "not enough memory to sort the old content");
  }
  indexPrefixes();
  return {};
}

Error SuffixArray::fail(ErrorCode code, const char* cause) {
  narrow_.reset();
  wide_.reset();
  size_ = 0;
  return {code, cause};
}

namespace {

constexpr size_t kPrefixKeys = 256 * 257;
// Below this the whole array sits in the caches and searches are quick.
constexpr size_t kTriplesFrom = size_t{8} << 20;

// Which bit of a filter of 2^bits stands for the three bytes at p: each its
// own at 2^24, else a hash of them.
size_t tripleBit(const uint8_t* p, int bits) {
  uint32_t triple = uint32_t{p[0]} << 16 | uint32_t{p[1]} << 8 | p[2];
  return bits == 24 ? triple : (triple * 0x9E3779B1u) >> (32 - bits);
}

size_t prefixKey(uint8_t first, const uint8_t* second) { return first * 257u + (second ? 1u + *second : 0u); }

}  // namespace

void SuffixArray::indexPrefixes() {
  // Counts as wide as the ranks: the narrow table takes half the room.
  auto count = [&](auto& starts) {
    starts.assign(kPrefixKeys + 1, 0);
    for (size_t i = 0; i < size_; ++i) ++starts[prefixKey(text_[i], i + 1 < size_ ? text_ + i + 1 : nullptr) + 1];
    for (size_t k = 1; k <= kPrefixKeys; ++k) starts[k] += starts[k - 1];
  };
  narrowStart_.clear();
  wideStart_.clear();
  if (narrow_) {
    count(narrowStart_);
  } else {
    count(wideStart_);
  }
  triples_.clear();
  if (size_ < kTriplesFrom) return;
  tripleBits_ = std::min(24, static_cast<int>(std::bit_width(size_ / 4)) - 1);
  triples_.assign((size_t{1} << tripleBits_) / 64, 0);
  for (size_t i = 0; i + 3 <= size_; ++i) {
    size_t t = tripleBit(text_ + i, tripleBits_);
    triples_[t >> 6] |= uint64_t{1} << (t & 63);
  }
}

size_t SuffixArray::at(size_t rank) const {
  return narrow_ ? static_cast<size_t>(narrow_[rank]) : static_cast<size_t>(wide_[rank]);
}

TextMatch SuffixArray::longestMatch(const uint8_t* pattern, size_t patternSize, size_t wanted) const {
  if (size_ == 0 || patternSize == 0) return {};
  if (wanted > 2 && patternSize > 2 && !triples_.empty()) {
    size_t t = tripleBit(pattern, tripleBits_);
    if (!(triples_[t >> 6] >> (t & 63) & 1)) return {};
  }
  return narrow_ ? search(narrow_.get(), pattern, patternSize) : search(wide_.get(), pattern, patternSize);
}

// Each step of the search below waits for two cache misses, the rank and
// then the text it points to. The next step probes one of two ranks and the
// one after one of four: asking for their ranks, and for the text of the
// next two, while this step waits makes the misses overlap. Only memory
// that the search may read is touched; what it finds is the same.
template <typename Index>
void SuffixArray::prefetchAhead(const Index* ranks, size_t lo, size_t mid, size_t hi, size_t skip) const {
  auto next = [&](size_t from, size_t to) {
    if (from >= to) return;
    size_t probe = from + (to - from) / 2;
    auto position = static_cast<size_t>(ranks[probe]);
    if (position < size_) __builtin_prefetch(text_ + position + std::min(skip, size_ - position - 1));
    if (from < probe) __builtin_prefetch(ranks + (from + (probe - from) / 2));
    if (probe + 1 < to) __builtin_prefetch(ranks + (probe + 1 + (to - probe - 1) / 2));
  };
  next(lo, mid);
  next(mid + 1, hi);
}

// Binary search for where the pattern would sort, keeping the common prefix
// with both bounds: every suffix between them shares at least the smaller of
// the two, so comparisons resume there instead of at the first byte. The
// longest match is the better of the two neighbours of the insertion point.
template <typename Index>
TextMatch SuffixArray::search(const Index* ranks, const uint8_t* pattern, size_t patternSize) const {
  const auto& starts = [this]() -> const auto& {
    if constexpr (sizeof(Index) == sizeof(uint32_t)) {
      return narrowStart_;
    } else {
      return wideStart_;
    }
  }();
  // Suffixes sharing the pattern's first byte, or its first two.
  size_t firstLo = starts[pattern[0] * 257u], firstHi = starts[(pattern[0] + 1u) * 257u];
  if (firstLo == firstHi) return {};
  TextMatch best{static_cast<size_t>(ranks[firstLo]), 1, firstLo};
  if (patternSize == 1) return best;
  size_t key = prefixKey(pattern[0], pattern + 1);
  size_t lo = starts[key], hi = starts[key + 1];  // below lo sort before the pattern, from hi on after
  if (lo == hi) return best;
  size_t lcpLo = 2, lcpHi = 2;
  best = {static_cast<size_t>(ranks[lo]), 2, lo};
  while (lo < hi) {
    size_t mid = lo + (hi - lo) / 2;
    prefetchAhead(ranks, lo, mid, hi, std::min(lcpLo, lcpHi));
    size_t position = static_cast<size_t>(ranks[mid]);
    size_t limit = std::min(patternSize, size_ - position);
    size_t common = commonPrefix(pattern, text_ + position, std::min(lcpLo, lcpHi), limit);
    if (common > best.length) best = {position, common, mid};
    if (common == patternSize) break;  // the whole pattern occurs
    bool suffixFirst = common == size_ - position || text_[position + common] < pattern[common];
    if (suffixFirst) {
      lo = mid + 1;
      lcpLo = common;
    } else {
      hi = mid;
      lcpHi = common;
    }
  }
  return best;
}

}  // namespace drevix
