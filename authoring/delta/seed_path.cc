#include "authoring/delta/seed_path.h"

#include <algorithm>

namespace drevix {
namespace {

// How far from `start` the diagonal is worth adding on: the length whose
// equal bytes outnumber the others by most (each equal byte counts +1, each
// other -1). What follows is cheaper copied than added.
int64_t worthAdding(const ContentPair& pair, int64_t start, int64_t end, int64_t diagonal) {
  int64_t score = 0, best = 0, length = 0;
  for (int64_t i = start; i < end;) {
    int64_t same = sameRun(pair, i, diagonal, end - i);
    if (same > 0) {
      i += same;
      score += same;
      if (score > best) {
        best = score;
        length = i - start;
      }
      continue;
    }
    --score;
    ++i;
  }
  return length;
}

void append(std::vector<Run>& runs, const Run& run) {
  if (run.length == 0) return;
  Run* last = runs.empty() ? nullptr : &runs.back();
  if (last && last->add == run.add && (!run.add || last->diagonal == run.diagonal)) {
    last->length += run.length;
  } else {
    runs.push_back(run);
  }
}

}  // namespace

std::vector<Run> seedPath(const ContentPair& pair, const std::vector<Seed>& seeds) {
  std::vector<Run> runs;
  int64_t at = 0;
  for (size_t k = 0; k < seeds.size(); ++k) {
    int64_t start = std::clamp(seeds[k].start, at, pair.newSize);
    int64_t end = k + 1 < seeds.size() ? std::clamp(seeds[k + 1].start, start, pair.newSize) : pair.newSize;
    if (end == start) continue;
    // Added bytes face old bytes that exist: readers that take the bytes
    // outside the old content for zeros are not the only ones about.
    int64_t diagonal = seeds[k].diagonal;
    int64_t from = std::clamp(-diagonal, start, end);
    int64_t to = std::clamp(pair.oldSize - diagonal, from, end);
    int64_t added = worthAdding(pair, from, to, diagonal);
    append(runs, {at, from - at, false, 0});
    append(runs, {from, added, true, diagonal});
    append(runs, {from + added, end - from - added, false, 0});
    at = end;
  }
  append(runs, {at, pair.newSize - at, false, 0});
  return runs;
}

}  // namespace drevix
