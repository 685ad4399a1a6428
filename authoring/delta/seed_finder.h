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

}  // namespace drevix

#endif  // DREVIX_AUTHORING_DELTA_SEED_FINDER_H_
