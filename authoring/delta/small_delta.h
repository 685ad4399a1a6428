// Finishing touches for small deltas, judged by compressing them for real.
//
// In a delta of a few hundred bytes the fixed costs of bzip2 streams (tables,
// block headers) and of every tuple outweigh what a per-byte model can see;
// such deltas compress in microseconds, so candidates are simply tried.
#ifndef DREVIX_AUTHORING_DELTA_SMALL_DELTA_H_
#define DREVIX_AUTHORING_DELTA_SMALL_DELTA_H_

#include <cstdint>
#include <vector>

#include "authoring/delta/content_pair.h"
#include "authoring/delta/cost_model.h"
#include "authoring/delta/delta_layout.h"
#include "authoring/delta/delta.h"
#include "authoring/delta/seed_finder.h"

namespace drevix {

// Whether the delta along `runs` is small enough for that: few bytes other
// than zero differences.
bool isSmallDelta(const ContentPair& pair, const std::vector<Run>& runs);

// The path whose delta is the smallest, once compressed, of the delta along
// `runs`, of deltas along paths found with tuples priced otherwise, of the
// delta along the greedy path and of those along `others`. `streams`, when
// given, receives those of its streams the trials compressed as its entry
// holds them.
std::vector<Run> smallestDelta(const ContentPair& pair, const std::vector<Seed>& seeds, const CostModel& model,
                               const std::vector<Run>& runs, const std::vector<std::vector<Run>>& others = {},
                               CompressedStreams* streams = nullptr);

}  // namespace drevix

#endif  // DREVIX_AUTHORING_DELTA_SMALL_DELTA_H_
