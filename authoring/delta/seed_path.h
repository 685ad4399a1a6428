// The seed path: a greedy path over the seeds the engine already found (not
// a lookup of its own, unlike classic_path.h). Each seed's diagonal serves
// the new content from where the seed starts until the next seed takes over,
// added as far as it keeps matching well and copied as extra bytes beyond.
//
// It weighs nothing, so the cost-based path is usually smaller; on deltas of
// a few hundred bytes, where the fixed costs of the compressed streams
// decide, it sometimes is not, and it is cheap to try there.
#ifndef DREVIX_AUTHORING_DELTA_SEED_PATH_H_
#define DREVIX_AUTHORING_DELTA_SEED_PATH_H_

#include <vector>

#include "authoring/delta/content_pair.h"
#include "authoring/delta/seed_finder.h"

namespace drevix {

// Runs covering the new content in order, from seeds in order of `start`.
// Add runs lie wholly inside the old content.
std::vector<Run> seedPath(const ContentPair& pair, const std::vector<Seed>& seeds);

}  // namespace drevix

#endif  // DREVIX_AUTHORING_DELTA_SEED_PATH_H_
