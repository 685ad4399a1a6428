// The cheapest way, under a cost model, to make the new content: for every
// byte, add it to an old byte on one of the live diagonals, or copy it from
// the extra stream. A shortest path over positions (dynamic programming),
// with a few dozen diagonals live at a time.
#ifndef DREVIX_AUTHORING_DELTA_DELTA_PATH_H_
#define DREVIX_AUTHORING_DELTA_DELTA_PATH_H_

#include <cstdint>
#include <vector>

#include "authoring/delta/content_pair.h"
#include "authoring/delta/cost_model.h"
#include "authoring/delta/decision_log.h"
#include "authoring/delta/seed_finder.h"

namespace drevix {

// How the search weighs its slots: the fastest way this machine has, or the
// portable loop alone. Both give the same path.
enum class PathKernel { kFastest, kPortable };

// Runs covering the new content in order, adjacent add runs on different
// diagonals. `liveDiagonals` (at most kMaxLiveDiagonals) bounds the work per
// byte; when a seed arrives with all taken, the one least useful of late
// gives way.
std::vector<Run> cheapestPath(const ContentPair& pair, const std::vector<Seed>& seeds, const CostModel& model,
                              int liveDiagonals, PathKernel kernel = PathKernel::kFastest);

}  // namespace drevix

#endif  // DREVIX_AUTHORING_DELTA_DELTA_PATH_H_
