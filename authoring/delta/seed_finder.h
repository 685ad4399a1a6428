// The diagonals worth considering, and from where: found by walking the new
// content along the diagonal that serves it so far, taking up the diagonal of
// each settled stretch where it starts, and looking the new content up in the
// sorted old content wherever the diagonal stops matching.
#ifndef DREVIX_AUTHORING_DELTA_SEED_FINDER_H_
#define DREVIX_AUTHORING_DELTA_SEED_FINDER_H_

#include <cstdint>
#include <functional>
#include <vector>

#include "authoring/delta/content_pair.h"
#include "authoring/delta/old_index.h"
#include "authoring/delta/stretch_finder.h"

namespace drevix {

// The path may take `diagonal` from new position `start` on.
struct Seed {
  int64_t start;
  int64_t diagonal;
};

// Seeds in order of `start`. `progress` (may be empty) hears the share of
// the new content walked now and then.
// `stretches` are those the index was built with.
std::vector<Seed> findSeeds(const OldIndex& oldIndex, const ContentPair& pair, const std::vector<Stretch>& stretches,
                            const std::function<void(double)>& progress);

// Sorts `seeds` by start, equal starts kept in their order, in place: by
// insertion, which takes a few moves a seed where they are nearly sorted and
// no buffer beside the largest array of the search, and by the usual sort
// once `movesPerSeed` moves a seed have been spent, lest it be quadratic.
void sortSeeds(std::vector<Seed>& seeds, size_t movesPerSeed = 64);

}  // namespace drevix

#endif  // DREVIX_AUTHORING_DELTA_SEED_FINDER_H_
