#include "authoring/delta/matcher.h"

#include <string>
#include <vector>

#include "authoring/delta/content_pair.h"
#include "authoring/delta/cost_model.h"
#include "authoring/delta/delta_layout.h"
#include "authoring/delta/delta_path.h"
#include "authoring/delta/seed_finder.h"
#include "authoring/delta/small_delta.h"
#include "authoring/delta/old_index.h"
#include "authoring/delta/stretch_finder.h"

namespace drevix {
namespace {

// The first path only teaches the model what differences cost; a few live
// diagonals are enough for that.
constexpr int kLearningDiagonals = 4;
// The final path: more diagonals help up to about this many (code that moved
// in many pieces keeps coming back to earlier ones), then only cost time.
constexpr int kPathDiagonals = 20;

void report(const ProgressFn& progress, const char* phase, double fraction) {
  if (progress) progress(phase, fraction);
}

// The suffix array is the largest structure of all; it lives only while the
// seeds are found. Without it the delta would be all extra bytes, as large as
// the new content: a failure, not a result.
std::string findSeedsFor(const ContentPair& pair, const ProgressFn& progress, std::vector<Seed>& seeds) {
  report(progress, "sorting", 0.0);
  std::vector<Stretch> stretches = findStretches(pair);
  OldIndex oldIndex;
  std::string error = oldIndex.build(pair, stretches);
  if (!error.empty()) return error;
  report(progress, "sorting", 1.0);
  report(progress, "matching", 0.0);
  if (pair.newSize == 0) return {};
  seeds = findSeeds(oldIndex, pair, stretches, [&](double share) { report(progress, "matching", 0.4 * share); });
  report(progress, "matching", 0.4);
  return {};
}

}  // namespace

std::string computeDelta(const uint8_t* oldData, size_t oldSize, const uint8_t* newData, size_t newSize,
                         Delta& delta, const ProgressFn& progress) {
  delta = {};
  ContentPair pair{oldData, static_cast<int64_t>(oldSize), newData, static_cast<int64_t>(newSize)};
  std::vector<Seed> seeds;
  std::string error = findSeedsFor(pair, progress, seeds);
  if (!error.empty()) return error;
  CostModel model = initialCostModel(pair);
  std::vector<Run> runs = cheapestPath(pair, seeds, model, kLearningDiagonals);
  report(progress, "matching", 0.6);
  learnDifferenceCosts(model, pair, runs);
  runs = cheapestPath(pair, seeds, model, kPathDiagonals);
  report(progress, "matching", 0.9);
  delta = isSmallDelta(pair, runs) ? smallestDelta(pair, seeds, model, runs) : deltaOf(pair, runs);
  report(progress, "matching", 1.0);
  return {};
}

}  // namespace drevix
