#include "authoring/delta/compute_delta.h"

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "authoring/delta/classic_path.h"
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
constexpr int64_t kKeepIndexOpenBytes = 256 << 10;

void report(const ProgressFn& progress, const char* phase, double fraction) {
  if (progress) progress(phase, fraction);
}

// What the matching works from: the stretches, the sorted old content and
// the seeds found with them.
struct Matching {
  std::vector<Stretch> stretches;
  std::unique_ptr<OldIndex> index;
  std::vector<Seed> seeds;
};

// Without the suffix array the delta would be all extra bytes, as large as
// the new content: a failure, not a result.
Error findSeedsFor(const ContentPair& pair, const ProgressFn& progress, Matching& m) {
  report(progress, "sorting", 0.0);
  m.stretches = findStretches(pair);
  m.index = std::make_unique<OldIndex>();
  Error error = m.index->build(pair, m.stretches);
  if (error) return error;
  report(progress, "sorting", 1.0);
  report(progress, "matching", 0.0);
  if (pair.newSize > 0) {
    m.seeds = findSeeds(*m.index, pair, m.stretches, [&](double share) { report(progress, "matching", 0.4 * share); });
  }
  // A whole suffix array is the largest structure of all. It is kept for the
  // classic path, which only small deltas try, only where few new bytes are
  // open: a small delta is unlikely elsewhere.
  if (m.index->whole() && GapMatches::openBytes(pair, m.stretches) > kKeepIndexOpenBytes) m.index.reset();
  report(progress, "matching", 0.4);
  return {};
}

}  // namespace

Error computeDelta(const uint8_t* oldData, size_t oldSize, const uint8_t* newData, size_t newSize, Delta& delta,
                   const ProgressFn& progress) {
  delta = {};
  ContentPair pair{oldData, static_cast<int64_t>(oldSize), newData, static_cast<int64_t>(newSize)};
  std::vector<Run> runs;
  Error error = computeDeltaPath(pair, runs, progress);
  if (!error) delta = deltaOf(pair, runs);
  return error;
}

Error computeDeltaPath(const ContentPair& pair, std::vector<Run>& path, const ProgressFn& progress,
                       CompressedStreams* streams) {
  path.clear();
  if (streams) *streams = {};
  Matching m;
  Error error = findSeedsFor(pair, progress, m);
  if (error) return error;
  const std::vector<Seed>& seeds = m.seeds;
  CostModel model = initialCostModel(pair);
  std::vector<Run> runs = cheapestPath(pair, seeds, model, kLearningDiagonals);
  report(progress, "matching", 0.6);
  learnDifferenceCosts(model, pair, runs);
  runs = cheapestPath(pair, seeds, model, kPathDiagonals);
  report(progress, "matching", 0.9);
  // Whatever is left of the index is gone before the delta is laid out.
  if (isSmallDelta(pair, runs)) {
    std::vector<std::vector<Run>> others;
    std::vector<Seed> more = seeds;
    if (m.index && pair.newSize > 0) {
      others.push_back(classicPath(pair, *m.index, m.stretches));
      // Where the classic path switches diagonals is worth offering to the
      // cost-based path as well.
      for (const Run& r : others.back()) {
        if (r.add) more.push_back({r.start, r.diagonal});
      }
      std::stable_sort(more.begin(), more.end(), [](const Seed& a, const Seed& b) { return a.start < b.start; });
    }
    m.index.reset();
    path = smallestDelta(pair, more, model, runs, others, streams);
  } else {
    m.index.reset();
    path = std::move(runs);
  }
  report(progress, "matching", 1.0);
  return {};
}

}  // namespace drevix
