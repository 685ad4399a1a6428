#include "authoring/delta/block_index.h"

#include <algorithm>
#include <bit>

namespace drevix {
namespace {

constexpr uint64_t kBase = 0x9e3779b97f4a7c15ull;

constexpr uint64_t power(uint64_t base, int64_t exponent) {
  uint64_t result = 1;
  for (int64_t k = 0; k < exponent; ++k) result *= base;
  return result;
}
// A block's first byte is multiplied by kBase kHashBlock - 1 times, so this is its weight when it
// leaves; unsigned wrapping keeps the subtraction exact.
constexpr uint64_t kOutgoing = power(kBase, kHashBlock - 1);

// The polynomial's high bits are its good ones; this spreads them over all.
uint64_t mix(uint64_t h) {
  h ^= h >> 31;
  return h * 0xbf58476d1ce4e5b9ull;
}

}  // namespace

// The polynomial sum of p[k] * kBase^(kHashBlock - 1 - k), in four
// interleaved chains of every fourth byte (each a polynomial in kBase^4),
// joined at the end: one chain of kHashBlock dependent multiplies was the
// stretch finder's slowest step. The sum is the same, modulo 2^64.
uint64_t blockHash(const uint8_t* p) {
  static_assert(kHashBlock % 4 == 0);
  constexpr uint64_t kBase4 = power(kBase, 4);
  uint64_t chain[4] = {0, 0, 0, 0};
  for (int64_t k = 0; k < kHashBlock; k += 4) {
    for (int r = 0; r < 4; ++r) chain[r] = chain[r] * kBase4 + p[k + r];
  }
  return ((chain[0] * kBase + chain[1]) * kBase + chain[2]) * kBase + chain[3];
}

uint64_t rollBlockHash(uint64_t h, uint8_t out, uint8_t in) { return (h - kOutgoing * out) * kBase + in; }

BlockIndex::BlockIndex(int64_t blocks) {
  blocks = std::clamp<int64_t>(blocks, 8, maxBlocks());
  int slotBits = std::bit_width(static_cast<uint64_t>(blocks * 2 - 1));
  slots_.assign(size_t{1} << slotBits, 0);
  filter_.assign((size_t{1} << (slotBits + 3)) / 64, 0);  // 8 bits a slot
}

void BlockIndex::insert(uint64_t h, int64_t block) {
  if (block < 0 || block >= maxBlocks()) return;
  uint64_t m = mix(h);
  auto tag = static_cast<uint32_t>(m >> 32);
  size_t s = slotOf(m);
  int same = 0;
  for (; slots_[s] != 0; s = (s + 1) & (slots_.size() - 1)) {
    if (static_cast<uint32_t>(slots_[s] >> 32) == tag && ++same == kMaxSameHash) return;
  }
  slots_[s] = uint64_t{tag} << 32 | static_cast<uint64_t>(block + 1);
  filter_[filterWord(m)] |= filterMask(m);
}

int64_t BlockIndex::candidate(uint64_t h) const {
  uint64_t m = mix(h);
  if (!inFilter(m)) return -1;
  auto tag = static_cast<uint32_t>(m >> 32);
  for (size_t s = slotOf(m);; s = (s + 1) & (slots_.size() - 1)) {
    uint64_t entry = slots_[s];
    if (entry == 0) return -1;
    if (static_cast<uint32_t>(entry >> 32) == tag) return static_cast<int64_t>((entry & 0xffffffffu) - 1) * kHashBlock;
  }
}

int BlockIndex::candidates(uint64_t h, int64_t (&offsets)[kMaxSameHash]) const {
  uint64_t m = mix(h);
  if (!inFilter(m)) return 0;
  auto tag = static_cast<uint32_t>(m >> 32);
  int count = 0;
  for (size_t s = slotOf(m); count < kMaxSameHash; s = (s + 1) & (slots_.size() - 1)) {
    uint64_t entry = slots_[s];
    if (entry == 0) break;
    if (static_cast<uint32_t>(entry >> 32) == tag) {
      offsets[count++] = static_cast<int64_t>((entry & 0xffffffffu) - 1) * kHashBlock;
    }
  }
  return count;
}

}  // namespace drevix
