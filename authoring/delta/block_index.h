// The old content's fixed blocks by hash, looked up with a hash rolled one
// byte at a time over the new content. Both the stretch finder (contents in
// memory) and the streamed delta (contents read in pieces) stand on it.
#ifndef DREVIX_AUTHORING_DELTA_BLOCK_INDEX_H_
#define DREVIX_AUTHORING_DELTA_BLOCK_INDEX_H_

#include <cstddef>
#include <cstdint>
#include <vector>

namespace drevix {

// Blocks are this many bytes, so an equal run of twice that is always found.
inline constexpr int64_t kHashBlock = 128;

// The hash of kHashBlock bytes at `p`.
uint64_t blockHash(const uint8_t* p);

// The hash of the block one byte further: `out` leaves it, `in` enters.
uint64_t rollBlockHash(uint64_t h, uint8_t out, uint8_t in);

class BlockIndex {
 public:
  // Room for `blocks` blocks. Block numbers are kept in 32 bits; beyond that
  // blocks are left out, which loses matches, not correctness.
  explicit BlockIndex(int64_t blocks);

  static int64_t maxBlocks() { return UINT32_MAX - 1; }

  // Block number `block` has hash `h`. Of blocks with one hash the first
  // kMaxSameHash are kept: repeated content (padding, tables) would make
  // long probe chains.
  void insert(uint64_t h, int64_t block);
  static constexpr int kMaxSameHash = 8;

  // The old offset of the first block whose hash is `h`, or -1. Hashes
  // collide: the caller compares the bytes.
  int64_t candidate(uint64_t h) const;

  // The old offsets of the blocks whose hash is `h`, in the order inserted,
  // up to kMaxSameHash of them; returns their number.
  int candidates(uint64_t h, int64_t (&offsets)[kMaxSameHash]) const;

 private:
  size_t slotOf(uint64_t m) const { return static_cast<size_t>((m >> 20) & (slots_.size() - 1)); }

  // Most looked-up positions match no block; a bit filter small enough to
  // stay in cache answers them before the table is touched. Each hash sets
  // two bits of one word: with one bit, one look-up in 25 passed it on a
  // large content only to find an empty slot, a miss in memory each.
  size_t filterWord(uint64_t m) const { return static_cast<size_t>(m & (filter_.size() - 1)); }
  static uint64_t filterMask(uint64_t m) { return uint64_t{1} << (m >> 52 & 63) | uint64_t{1} << (m >> 58); }
  bool inFilter(uint64_t m) const { return (filter_[filterWord(m)] & filterMask(m)) == filterMask(m); }

  std::vector<uint64_t> slots_;  // tag << 32 | block + 1; 0 is empty
  std::vector<uint64_t> filter_;  // a power of two of words
};

}  // namespace drevix

#endif  // DREVIX_AUTHORING_DELTA_BLOCK_INDEX_H_
