#include "authoring/delta/block_index.h"

#include <gtest/gtest.h>

#include <random>
#include <unordered_map>
#include <vector>

#include "testing/test_util.h"

namespace drevix {
namespace {

// The hash is the polynomial of the block's bytes, whatever way it is
// summed, and rolling it one byte on gives the next block's: the stretch
// finder looks up rolled hashes of new bytes among whole hashes of old
// blocks, so the two must agree everywhere.
TEST(BlockIndex, HashIsThePolynomialAndRollsToTheNextBlock) {
  testing::Bytes data = testing::randomBytes(4096, 41);
  for (size_t k = 1000; k < 1400; ++k) data[k] = 0xff;  // long runs of one byte too
  for (size_t at = 0; at + kHashBlock <= data.size(); ++at) {
    uint64_t polynomial = 0;
    for (int64_t k = 0; k < kHashBlock; ++k) polynomial = polynomial * 0x9e3779b97f4a7c15ull + data[at + k];
    ASSERT_EQ(blockHash(data.data() + at), polynomial) << at;
  }
  uint64_t rolled = blockHash(data.data());
  for (size_t at = 1; at + kHashBlock <= data.size(); ++at) {
    rolled = rollBlockHash(rolled, data[at - 1], data[at - 1 + kHashBlock]);
    ASSERT_EQ(rolled, blockHash(data.data() + at)) << at;
  }
}

// What is inserted is found, whatever the table's size (its filter must
// never turn a block away), in the order inserted and no more than
// kMaxSameHash of one hash; hashes never inserted are turned away.
TEST(BlockIndex, FindsEveryBlockInsertedAndTurnsAwayOthers) {
  for (int64_t blocks : {int64_t{1}, int64_t{8}, int64_t{1000}, int64_t{300000}}) {
    SCOPED_TRACE(blocks);
    std::mt19937_64 random(static_cast<uint64_t>(blocks));
    BlockIndex index(blocks);
    std::vector<uint64_t> hashes;
    std::unordered_map<uint64_t, std::vector<int64_t>> inserted;  // the offsets to find, in order
    for (int64_t b = 0; b < blocks; ++b) {
      // A tenth of the blocks repeat an earlier hash, some more than kMaxSameHash times.
      uint64_t h = b > 0 && random() % 10 == 0 ? hashes[random() % std::min<size_t>(hashes.size(), 4)] : random();
      hashes.push_back(h);
      std::vector<int64_t>& offsets = inserted[h];
      if (offsets.size() < BlockIndex::kMaxSameHash) offsets.push_back(b * kHashBlock);
      index.insert(h, b);
    }
    for (const auto& [h, expected] : inserted) {
      ASSERT_EQ(index.candidate(h), expected.front());
      int64_t offsets[BlockIndex::kMaxSameHash];
      int count = index.candidates(h, offsets);
      ASSERT_EQ(std::vector<int64_t>(offsets, offsets + count), expected);
    }
    int strays = 0;
    for (int k = 0; k < 100000; ++k) {
      uint64_t h = random();
      if (inserted.count(h) == 0 && index.candidate(h) >= 0) ++strays;
    }
    EXPECT_LE(strays, 2);  // a 32-bit tag in the right slot by chance
  }
}

}  // namespace
}  // namespace drevix
