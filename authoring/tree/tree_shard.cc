#include "authoring/tree/tree_shard.h"

namespace drevix {
namespace {

using Wide = unsigned __int128;

Wide weightOf(const PlannedEntry& entry) { return Wide{entry.from.size} + entry.to.size; }

}  // namespace

ShardSlice shardSlice(const std::vector<PlannedEntry>& entries, const Shard& shard) {
  // Positions are counted in half bytes, so that each entry's middle is a
  // whole number. Sizes are below 2^64 and entries fewer than 2^60, so the
  // sums stay below 2^126.
  Wide total = 0;
  for (const PlannedEntry& entry : entries) total += 2 * weightOf(entry);
  // count * position must fit too: positions are scaled down until the
  // total fits in 64 bits, which only a tree beyond any disk needs, and
  // scaling keeps their order, so parts stay contiguous.
  unsigned shift = 0;
  while ((total >> shift) > UINT64_MAX) ++shift;
  Wide scaledTotal = total >> shift;
  ShardSlice slice{entries.size(), entries.size()};
  Wide before = 0;
  for (size_t i = 0; i < entries.size(); ++i) {
    Wide weight = weightOf(entries[i]);
    Wide middle = (2 * before + weight) >> shift;
    before += weight;
    // floor(count * middle / total), from 0; nondecreasing along the list.
    Wide part = scaledTotal == 0 ? 0 : shard.count * middle / scaledTotal;
    if (part >= shard.count) part = shard.count - 1;
    if (part + 1 < shard.index) continue;
    if (slice.begin == entries.size()) slice.begin = i;
    if (part + 1 > shard.index) {
      slice.end = i;
      break;
    }
  }
  return slice;
}

}  // namespace drevix
