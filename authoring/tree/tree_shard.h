// One of N parts of a tree's planned entries, for runs on N machines that
// each build a part and are merged in order afterwards.
//
// Every part is cut from the whole plan by the same arithmetic on the
// entries' sizes alone, so that N runs on N machines agree on the cuts
// without talking to each other, and the parts joined in order are the
// plan's entries in the plan's order.
#ifndef DREVIX_AUTHORING_TREE_TREE_SHARD_H_
#define DREVIX_AUTHORING_TREE_TREE_SHARD_H_

#include <cstddef>
#include <cstdint>
#include <vector>

#include "authoring/tree/tree_plan.h"

namespace drevix {

// Which part: `index` from 1 to `count`.
struct Shard {
  uint64_t index = 1;
  uint64_t count = 1;
};

// The largest number of parts a run can be cut into.
inline constexpr uint64_t kMaxShards = UINT32_MAX;

// [begin, end) of the entries.
struct ShardSlice {
  size_t begin = 0;
  size_t end = 0;
};

// The part `shard` of `entries`: contiguous, balanced by the bytes each
// build reads (its old and its new size). An entry belongs to the part in
// which the middle of its bytes falls, so a part may be empty (more parts
// than entries, or one entry larger than a part's share). `shard` must have
// 1 <= index <= count <= kMaxShards.
ShardSlice shardSlice(const std::vector<PlannedEntry>& entries, const Shard& shard);

}  // namespace drevix

#endif  // DREVIX_AUTHORING_TREE_TREE_SHARD_H_
