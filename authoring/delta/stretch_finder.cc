#include "authoring/delta/stretch_finder.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "authoring/delta/match_length.h"

namespace drevix {
namespace {

// The old content's blocks, by hash.
BlockIndex indexOld(const ContentPair& pair) {
  int64_t blocks = std::min(pair.oldSize / kStretchBlock, BlockIndex::maxBlocks());
  BlockIndex index(blocks);
  for (int64_t b = 0; b < blocks; ++b) index.insert(blockHash(pair.oldData + b * kStretchBlock), b);
  return index;
}

// The old offset of a block equal to new bytes [i, i + kStretchBlock) whose
// rolled hash is h, or -1.
int64_t findBlock(const BlockIndex& index, const ContentPair& pair, uint64_t h, int64_t i) {
  int64_t offset = index.candidate(h);
  if (offset < 0 || std::memcmp(pair.oldData + offset, pair.newData + i, kStretchBlock) != 0) return -1;
  return offset;
}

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
  if (start > lo) {
    start -= static_cast<int64_t>(
        matchLengthBackward(pair.newData + start, pair.oldData + (start + diagonal), static_cast<size_t>(start - lo)));
  }
  int64_t limit = std::min(pair.newSize, pair.oldSize - diagonal);
  int64_t end = i + kStretchBlock;
  end += sameRun(pair, end, diagonal, limit - end);
  return {start, end - start, diagonal};
}

}  // namespace

std::vector<Stretch> findStretches(const ContentPair& pair) {
  std::vector<Stretch> stretches;
  if (pair.oldSize < kStretchBlock || pair.newSize < kStretchBlock) return stretches;
  BlockIndex index = indexOld(pair);
  int64_t settled = 0;  // stretches end here so far
  int64_t i = 0;
  uint64_t h = blockHash(pair.newData);
  for (;;) {
    int64_t offset = findBlock(index, pair, h, i);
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
        h = blockHash(pair.newData + i);
        continue;
      }
    }
    if (i + kStretchBlock >= pair.newSize) break;
    h = rollBlockHash(h, pair.newData[i], pair.newData[i + kStretchBlock]);
    ++i;
  }
  return stretches;
}

}  // namespace drevix
