// The sorted suffixes of the old content, and longest-match lookups in them.
#ifndef DREVIX_AUTHORING_DELTA_SUFFIX_ARRAY_H_
#define DREVIX_AUTHORING_DELTA_SUFFIX_ARRAY_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "drevix/errors.h"

namespace drevix {

// Where the longest prefix of a pattern occurs in the text. `length` 0 means
// no byte matched (and `position` is meaningless).
struct TextMatch {
  size_t position = 0;
  size_t length = 0;
  size_t rank = 0;  // of the suffix at `position`
};

// Suffix array of a text it does not own; the text must outlive it. Ranks are
// 32-bit while the text is below 2 GiB, which halves the memory that would
// otherwise dominate the whole delta build.
class SuffixArray {
 public:
  enum class Width { kAuto, kWide };

  SuffixArray() = default;

  // Sorts the suffixes of text[0, size). `Width::kWide` forces 64-bit ranks
  // (the form larger texts use), so it can be exercised on small ones.
  // Fails with kNoMemory, or kInternal should the sort itself fail.
  Error build(const uint8_t* text, size_t size, Width width = Width::kAuto);

  size_t size() const { return size_; }
  // The text position of the suffix at `rank`.
  size_t at(size_t rank) const;

  // The longest prefix of pattern[0, patternSize) found anywhere in the text.
  // One shorter than `wanted` bytes may come back as none (length 0).
  TextMatch longestMatch(const uint8_t* pattern, size_t patternSize, size_t wanted = 0) const;

 private:
  template <typename Index>
  TextMatch search(const Index* ranks, const uint8_t* pattern, size_t patternSize) const;
  template <typename Index>
  void prefetchAhead(const Index* ranks, size_t lo, size_t mid, size_t hi, size_t skip) const;
  void indexPrefixes();
  // Leaves the array empty after a failed build and returns `cause`.
  Error fail(ErrorCode code, const char* cause);

  const uint8_t* text_ = nullptr;
  size_t size_ = 0;
  // Where the suffixes starting with each two bytes begin in suffix order:
  // [a * 257] for the suffix that is `a` alone, [a * 257 + 1 + b] for "ab".
  // Saves the first sixteen or so steps of every search. Counted as wide as
  // the ranks (one of the two is filled).
  std::vector<uint32_t> narrowStart_;
  std::vector<uint64_t> wideStart_;
  // A bit for each three bytes that occur in the text (for smaller texts a
  // bit for each hash of them), kept for texts large enough that a search
  // waits on memory at every step: most look-ups of content that changed
  // much find no more than a few bytes, and three absent bytes tell so at
  // once. A thirty-second of the text at most, two MiB at most.
  std::vector<uint64_t> triples_;
  int tripleBits_ = 0;  // the filter has 2^tripleBits_ bits
  // Left uninitialised until sorted: zero-filling them first would cost a
  // pass over the largest buffer of all.
  std::unique_ptr<int32_t[]> narrow_;
  std::unique_ptr<int64_t[]> wide_;
};

}  // namespace drevix

#endif  // DREVIX_AUTHORING_DELTA_SUFFIX_ARRAY_H_
