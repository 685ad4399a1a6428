#include "authoring/delta/stretch_finder.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>

namespace drevix {
namespace {

// Polynomial hash of a block, rolled one byte at a time over the new content.
constexpr uint64_t kBase = 0x9e3779b97f4a7c15ull;

uint64_t hashOf(const uint8_t* p) {
  uint64_t h = 0;
  for (int64_t k = 0; k < kStretchBlock; ++k) h = h * kBase + p[k];
  return h;
}

constexpr uint64_t power(uint64_t base, int64_t exponent) {
  uint64_t result = 1;
  for (int64_t k = 0; k < exponent; ++k) result *= base;
  return result;
}
constexpr uint64_t kOutgoing = power(kBase, kStretchBlock - 1);

// The polynomial's high bits are its good ones; this spreads them over all.
uint64_t mix(uint64_t h) {
  h ^= h >> 31;
  return h * 0xbf58476d1ce4e5b9ull;
}

// The old content's blocks by hash. Most looked-up positions of the new
// content match no block, so a bit filter small enough to stay in cache
// answers them before the table is touched.
class BlockIndex {
 public:
  BlockIndex(const uint8_t* oldData, int64_t oldSize) : old_(oldData) {
    // Block numbers are stored in 32 bits; beyond that the old content is
    // indexed only in part, which loses stretches, not correctness.
    int64_t blocks = std::min<int64_t>(oldSize / kStretchBlock, UINT32_MAX - 1);
    slotBits_ = std::bit_width(static_cast<uint64_t>(std::max<int64_t>(blocks, 8) * 2 - 1));
    filterBits_ = slotBits_ + 3;
    slots_.assign(size_t{1} << slotBits_, 0);
    filter_.assign((size_t{1} << filterBits_) / 64, 0);
    for (int64_t b = 0; b < blocks; ++b) insert(mix(hashOf(oldData + b * kStretchBlock)), b);
  }

  // The old offset of a block equal to new bytes [p, p + kStretchBlock)
  // whose rolled hash is h, or -1.
  int64_t find(uint64_t h, const uint8_t* p) const {
    uint64_t m = mix(h);
    uint64_t bit = m & ((uint64_t{1} << filterBits_) - 1);
    if (!(filter_[bit >> 6] >> (bit & 63) & 1)) return -1;
    auto tag = static_cast<uint32_t>(m >> 32);
    for (size_t s = slotOf(m);; s = (s + 1) & (slots_.size() - 1)) {
      uint64_t entry = slots_[s];
      if (entry == 0) return -1;
      if (static_cast<uint32_t>(entry >> 32) != tag) continue;
      int64_t offset = static_cast<int64_t>((entry & 0xffffffffu) - 1) * kStretchBlock;
      return std::memcmp(old_ + offset, p, kStretchBlock) == 0 ? offset : -1;
    }
  }

 private:
  size_t slotOf(uint64_t m) const { return static_cast<size_t>((m >> 20) & (slots_.size() - 1)); }

  // Blocks with the hash of one already in keep the first: repeated content
  // (padding, tables) would otherwise make long probe chains.
  void insert(uint64_t m, int64_t block) {
    auto tag = static_cast<uint32_t>(m >> 32);
    size_t s = slotOf(m);
    for (; slots_[s] != 0; s = (s + 1) & (slots_.size() - 1)) {
      if (static_cast<uint32_t>(slots_[s] >> 32) == tag) return;
    }
    slots_[s] = uint64_t{tag} << 32 | static_cast<uint64_t>(block + 1);
    uint64_t bit = m & ((uint64_t{1} << filterBits_) - 1);
    filter_[bit >> 6] |= uint64_t{1} << (bit & 63);
  }

  const uint8_t* old_;
  int slotBits_;
  int filterBits_;
  std::vector<uint64_t> slots_;  // tag << 32 | block + 1; 0 is empty
  std::vector<uint64_t> filter_;
};

// Whether new bytes [i, i + kStretchBlock) equal the old ones on `diagonal`.
bool blockOnDiagonal(const ContentPair& pair, int64_t i, int64_t diagonal) {
  int64_t o = i + diagonal;
  return o >= 0 && o + kStretchBlock <= pair.oldSize &&
         std::memcmp(pair.newData + i, pair.oldData + o, kStretchBlock) == 0;
}

// The whole equal run around new bytes [i, i + kStretchBlock) on `diagonal`,
// not reaching back before `floor`.
Stretch extend(const ContentPair& pair, int64_t i, int64_t diagonal, int64_t floor) {
  int64_t lo = std::max(floor, -diagonal);
  int64_t start = i;
  while (start > lo && pair.newData[start - 1] == pair.oldData[start - 1 + diagonal]) --start;
  int64_t limit = std::min(pair.newSize, pair.oldSize - diagonal);
  int64_t end = i + kStretchBlock;
  end += sameRun(pair, end, diagonal, limit - end);
  return {start, end - start, diagonal};
}

}  // namespace

std::vector<Stretch> findStretches(const ContentPair& pair) {
  std::vector<Stretch> stretches;
  if (pair.oldSize < kStretchBlock || pair.newSize < kStretchBlock) return stretches;
  BlockIndex index(pair.oldData, pair.oldSize);
  int64_t settled = 0;  // stretches end here so far
  int64_t i = 0;
  uint64_t h = hashOf(pair.newData);
  for (;;) {
    int64_t offset = index.find(h, pair.newData + i);
    if (offset >= 0) {
      int64_t diagonal = offset - i;
      // Repeated content matches in several places; staying on the diagonal
      // before costs the delta nothing.
      if (!stretches.empty() && stretches.back().diagonal != diagonal &&
          blockOnDiagonal(pair, i, stretches.back().diagonal)) {
        diagonal = stretches.back().diagonal;
      }
      Stretch found = extend(pair, i, diagonal, settled);
      if (found.length >= kMinStretch) {
        stretches.push_back(found);
        settled = i = found.start + found.length;
        if (i + kStretchBlock > pair.newSize) break;
        h = hashOf(pair.newData + i);
        continue;
      }
    }
    if (i + kStretchBlock >= pair.newSize) break;
    h = (h - kOutgoing * pair.newData[i]) * kBase + pair.newData[i + kStretchBlock];
    ++i;
  }
  return stretches;
}

}  // namespace drevix
