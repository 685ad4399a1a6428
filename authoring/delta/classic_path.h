// The path of the classic greedy differ: walk the new content, look each
// position up in the old content, and switch to the match found when it
// beats the diagonal in use by more than a few bytes; between switches, add
// as far forward and backward as equal bytes outnumber the others.
//
// Its choices differ from those of the cost-based path and of the seed-based
// greedy path; on deltas of a few hundred bytes, where fixed costs decide,
// it is sometimes the smallest, so it is one more candidate there.
#ifndef DREVIX_AUTHORING_DELTA_CLASSIC_PATH_H_
#define DREVIX_AUTHORING_DELTA_CLASSIC_PATH_H_

#include <vector>

#include "authoring/delta/content_pair.h"
#include "authoring/delta/old_index.h"
#include "authoring/delta/stretch_finder.h"

namespace drevix {

// Runs covering the new content in order. `stretches` (those `index` was
// built with) answer look-ups inside them, as the index may not hold their
// old bytes. Add runs lie wholly inside the old content.
std::vector<Run> classicPath(const ContentPair& pair, const OldIndex& index, const std::vector<Stretch>& stretches);

}  // namespace drevix

#endif  // DREVIX_AUTHORING_DELTA_CLASSIC_PATH_H_
