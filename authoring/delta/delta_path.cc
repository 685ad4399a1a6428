#include "authoring/delta/delta_path.h"

#include <algorithm>
#include <array>
#include <limits>

#include "authoring/delta/slot_weighing.h"

namespace drevix {
namespace {

constexpr int64_t kInfinity = std::numeric_limits<int64_t>::max() / 4;

// This many equal bytes ahead on the best diagonal pin the path to it...
constexpr int64_t kPinMin = 32;
// ...all but the last few, which are weighed as usual.
constexpr int64_t kPinTail = 8;

// The forward pass: a set of slots, each holding one live diagonal and the
// cost of the cheapest path whose last byte is added on it, carried from
// position to position. The decisions go to a DecisionLog, which turns them
// into runs.
class PathFinder {
 public:
  PathFinder(const ContentPair& pair, const CostModel& model, int slotLimit, PathKernel kernel)
      : pair_(pair),
        model_(model),
        slotLimit_(std::clamp(slotLimit, 1, kSlots)),
        cheapestExtra_(*std::min_element(model.extra.begin(), model.extra.end())),
        prices_(model.difference.data()),
        vectors_(kernel == PathKernel::kFastest && slotVectorsAvailable()),
        log_(pair.newSize) {}

  std::vector<Run> run(const std::vector<Seed>& seeds);

 private:
  void activate(int64_t diagonal, int64_t position);
  int slotFor(int64_t diagonal, int64_t position);
  void weigh(int64_t i);
  void findInside();
  int64_t pin(int64_t i, int64_t limit);
  bool othersNoBetter(int j) const;
  void cut(int64_t i);
  void commit(int64_t end, uint8_t state);

  const ContentPair& pair_;
  const CostModel& model_;
  int slotLimit_;
  int64_t cheapestExtra_;  // the least any extra byte costs
  const uint16_t* prices_;  // the model's difference prices
  bool vectors_;

  Slots slots_;
  std::array<bool, kSlots> used_{};
  // Slots in use: 0 to liveCount_ - 1, as a new diagonal takes the lowest
  // free slot and a slot once used stays so.
  int liveCount_ = 0;
  // At new positions in [insideFrom_, insideTo_) every slot in use faces an
  // old byte that exists, so weighing them needs no bounds checks; before
  // vectorsTo_, three more after it too, as the vector kernel reads them
  // (none while too few slots are live for it to pay).
  int64_t insideFrom_ = 0;
  int64_t insideTo_ = 0;
  int64_t vectorsTo_ = 0;
  int64_t enterFrom_ = 0;  // the diagonal the slots' entry prices are for

  // The cheapest state at the previous position; the extra state's cost is
  // always that plus the extra byte, so it needs no slot of its own.
  uint8_t bestState_ = kStartState;
  int64_t best_ = 0;
  int64_t bestDiagonal_ = 0;   // of the add run the cheapest path was last in
  int64_t extraDiagonal_ = 0;  // the same for the cheapest path into extra bytes

  int64_t noRunBefore_ = 0;  // no pinning before this position
  DecisionLog log_;
};

std::vector<Run> PathFinder::run(const std::vector<Seed>& seeds) {
  size_t next = 0;
  for (int64_t i = 0; i < pair_.newSize;) {
    while (next < seeds.size() && seeds[next].start <= i) activate(seeds[next++].diagonal, i);
    int64_t limit = next < seeds.size() ? std::min(seeds[next].start, pair_.newSize) : pair_.newSize;
    if (i >= noRunBefore_ && bestState_ < kSlots) {
      int64_t pinned = pin(i, limit);
      if (pinned > 0) {
        i += pinned;
        continue;
      }
    }
    if (log_.full(i)) cut(i);
    weigh(i);
    ++i;
  }
  if (pair_.newSize > 0) commit(pair_.newSize, bestState_);
  return log_.takeRuns();
}

// Gives `diagonal` a slot from `position` on, unless it has one already.
void PathFinder::activate(int64_t diagonal, int64_t position) {
  int j = slotFor(diagonal, position);
  if (j < 0) return;
  if (!used_[j]) ++liveCount_;  // j is liveCount_: the lowest free slot
  log_.slotChanged(position, j, slots_.diagonal[j]);
  used_[j] = true;
  slots_.diagonal[j] = diagonal;
  slots_.enter[j] = model_.enter(diagonal - enterFrom_);
  slots_.lastUseful[j] = position;
  slots_.lastDifference[j] = 0;
  slots_.cost[j] = kInfinity;  // enters afresh
  findInside();
}

void PathFinder::findInside() {
  insideFrom_ = 0;
  // The first new position for which some live slot has no old byte (past
  // the new content, by the vector kernel's margin, while none has).
  int64_t oldEnd = pair_.newSize + 3;
  for (int j = 0; j < liveCount_; ++j) {
    // Diagonals are old minus new positions of the two contents: they fit
    // in 64 bits with room, and so do these bounds.
    insideFrom_ = std::max(insideFrom_, -slots_.diagonal[j]);
    oldEnd = std::min(oldEnd, pair_.oldSize - slots_.diagonal[j]);
  }
  insideTo_ = std::min(pair_.newSize, oldEnd);
  vectorsTo_ = vectors_ && liveCount_ >= kVectorSlotsFrom ? oldEnd - 3 : insideFrom_;
}

// The slot `diagonal` may take: a free one, else the one (other than the
// best) whose own history has been no better than a fresh entry for
// longest. -1 when the diagonal is live already (it counts as useful now)
// or no slot can give way.
int PathFinder::slotFor(int64_t diagonal, int64_t position) {
  int victim = -1;
  for (int j = 0; j < slotLimit_; ++j) {
    if (used_[j] && slots_.diagonal[j] == diagonal) {
      slots_.lastUseful[j] = std::max(slots_.lastUseful[j], position);
      return -1;
    }
    if (!used_[j]) {
      if (victim < 0 || used_[victim]) victim = j;
    } else if (j != bestState_ &&
               (victim < 0 || (used_[victim] && slots_.lastUseful[j] < slots_.lastUseful[victim]))) {
      victim = j;
    }
  }
  return victim;
}

// One position: each slot either keeps its history or enters from the
// cheapest state with a new tuple, then pays for its difference byte.
void PathFinder::weigh(int64_t i) {
  if (bestDiagonal_ != enterFrom_) {
    enterFrom_ = bestDiagonal_;
    for (int j = 0; j < liveCount_; ++j) slots_.enter[j] = model_.enter(slots_.diagonal[j] - enterFrom_);
  }
  bool atStart = bestState_ == kStartState;
  int64_t base = atStart ? 0 : best_;
  uint8_t byte = pair_.newData[i];
  uint8_t before = i > 0 ? pair_.newData[i - 1] : 0;
  Weighing w{i, base, byte, base + (atStart ? model_.tuple : 0) + model_.extraCost(before, byte), kExtraState, 0};
  if (i >= insideFrom_ && i < vectorsTo_) {
    weighSlotsInVectors(slots_, liveCount_, pair_, prices_, w);
  } else if (i >= insideFrom_ && i < insideTo_) {
    weighSlots<true>(slots_, liveCount_, pair_, prices_, w);
  } else {
    weighSlots<false>(slots_, liveCount_, pair_, prices_, w);
  }
  log_.record(i, bestState_, w.stayed);
  if (bestState_ < kSlots) extraDiagonal_ = bestDiagonal_;
  best_ = w.best;
  bestState_ = w.state;
  bestDiagonal_ = w.state < kSlots ? slots_.diagonal[w.state] : extraDiagonal_;
}

// Inside a long stretch of equal bytes on the best diagonal, with no other
// slot's history better than a fresh entry, no other choice can pay off:
// the path is pinned to it without weighing the others, which enter afresh
// after it. Returns how many positions were decided so, or 0.
int64_t PathFinder::pin(int64_t i, int64_t limit) {
  int j = bestState_;
  // Where the very next byte differs nothing can be pinned, and nothing is
  // learnt either: the cheap test first.
  if (!pair_.same(i, slots_.diagonal[j]) || !othersNoBetter(j)) return 0;
  int64_t run = sameRun(pair_, i, slots_.diagonal[j], limit - i);
  // Where copying bytes beats adding them (long zero padding, say) the path
  // might detour through extra bytes, so the stretch ends before such a
  // detour could save much.
  int64_t same = model_.differenceCost(0, 0);
  int64_t gain = 0;
  int64_t k = i;
  if (same <= cheapestExtra_) {
    k = i + run;  // no extra byte is cheaper than an equal one: nothing to weigh
  } else {
    for (; k < i + run && gain < model_.tuple / 8; ++k) {
      gain = std::max<int64_t>(0, gain + same - model_.extraCost(k > 0 ? pair_.newData[k - 1] : 0, pair_.newData[k]));
    }
  }
  noRunBefore_ = k;
  if (k - i < kPinMin) return 0;
  int64_t length = k - i - kPinTail;
  commit(i, static_cast<uint8_t>(j));
  log_.extendLastRun(length);
  slots_.cost[j] += model_.differenceCost(static_cast<uint8_t>(slots_.lastDifference[j]), 0) + (length - 1) * same;
  slots_.lastDifference[j] = 0;
  slots_.lastUseful[j] = i + length - 1;
  for (int n = 0; n < liveCount_; ++n) {
    if (n == j) continue;
    slots_.cost[n] = kInfinity;
    slots_.lastDifference[n] = pair_.difference(i + length - 1, slots_.diagonal[n]);
  }
  best_ = slots_.cost[j];
  return length;
}

bool PathFinder::othersNoBetter(int j) const {
  // The slots' entry prices are those from j's diagonal already, mostly.
  bool priced = enterFrom_ == slots_.diagonal[j];
  for (int n = 0; n < liveCount_; ++n) {
    int64_t enter = priced ? slots_.enter[n] : model_.enter(slots_.diagonal[n] - slots_.diagonal[j]);
    if (n != j && slots_.cost[n] < slots_.cost[j] + enter) return false;
  }
  return true;
}

// Traces back what is decided so far from the cheapest state, and makes the
// rest of the path go through it.
void PathFinder::cut(int64_t i) {
  commit(i, bestState_);
  for (int n = 0; n < liveCount_; ++n) {
    if (n != bestState_) slots_.cost[n] = kInfinity;
  }
}

void PathFinder::commit(int64_t end, uint8_t state) {
  log_.traceBack(end, state, slots_.diagonal);
}

}  // namespace

std::vector<Run> cheapestPath(const ContentPair& pair, const std::vector<Seed>& seeds, const CostModel& model,
                              int liveDiagonals, PathKernel kernel) {
  return PathFinder(pair, model, liveDiagonals, kernel).run(seeds);
}

}  // namespace drevix
