#include "authoring/delta/block_index.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace drevix
