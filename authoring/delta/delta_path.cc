#include "authoring/delta/delta_path.h"

#include <algorithm>
#include <array>
#include <limits>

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
  PathFinder(const ContentPair& pair, const CostModel& model, int slotLimit)
      : pair_(pair),
        model_(model),
        slotLimit_(std::clamp(slotLimit, 1, kSlots)),
        cheapestExtra_(*std::min_element(model.extra.begin(), model.extra.end())),
        log_(pair.newSize) {}

  std::vector<Run> run(const std::vector<Seed>& seeds);

 private:
  struct Slot {
    int64_t cost = 0;        // of the cheapest path whose last byte is added on it
    int64_t diagonal = 0;
    int64_t enter = 0;       // price of a tuple entering it from enterFrom_
    int64_t lastUseful = 0;  // last position its own history beat a fresh entry
    uint8_t lastDifference = 0;
    bool used = false;
  };

  void activate(int64_t diagonal, int64_t position);
  int slotFor(int64_t diagonal, int64_t position);
  void weigh(int64_t i);
  template <bool kInside>
  void weighSlots(int64_t i, int64_t base, uint8_t byte, int64_t& newBest, uint8_t& newState, StayedMask& stayed);
  void findInside();
  int64_t pin(int64_t i, int64_t limit);
  bool othersNoBetter(int j) const;
  void cut(int64_t i);
  void commit(int64_t end, uint8_t state);

  const ContentPair& pair_;
  const CostModel& model_;
  int slotLimit_;
  int64_t cheapestExtra_;  // the least any extra byte costs

  std::array<Slot, kSlots> slots_{};
  // Slots in use: 0 to liveCount_ - 1, as a new diagonal takes the lowest
  // free slot and a slot once used stays so.
  int liveCount_ = 0;
  // At new positions in [insideFrom_, insideTo_) every slot in use faces an
  // old byte that exists, so weighing them needs no bounds checks.
  int64_t insideFrom_ = 0;
  int64_t insideTo_ = 0;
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
  Slot& slot = slots_[j];
  if (!slot.used) ++liveCount_;  // j is liveCount_: the lowest free slot
  log_.slotChanged(position, j, slot.diagonal);
  slot.used = true;
  slot.diagonal = diagonal;
  slot.enter = model_.enter(diagonal - enterFrom_);
  slot.lastUseful = position;
  slot.lastDifference = 0;
  slot.cost = kInfinity;  // enters afresh
  findInside();
}

void PathFinder::findInside() {
  insideFrom_ = 0;
  insideTo_ = pair_.newSize;
  for (int j = 0; j < liveCount_; ++j) {
    // Diagonals are old minus new positions of the two contents: they fit
    // in 64 bits with room, and so do these bounds.
    insideFrom_ = std::max(insideFrom_, -slots_[j].diagonal);
    insideTo_ = std::min(insideTo_, pair_.oldSize - slots_[j].diagonal);
  }
}

// The slot `diagonal` may take: a free one, else the one (other than the
// best) whose own history has been no better than a fresh entry for
// longest. -1 when the diagonal is live already (it counts as useful now)
// or no slot can give way.
int PathFinder::slotFor(int64_t diagonal, int64_t position) {
  int victim = -1;
  for (int j = 0; j < slotLimit_; ++j) {
    const Slot& slot = slots_[j];
    if (slot.used && slot.diagonal == diagonal) {
      slots_[j].lastUseful = std::max(slot.lastUseful, position);
      return -1;
    }
    if (!slot.used) {
      if (victim < 0 || slots_[victim].used) victim = j;
    } else if (j != bestState_ &&
               (victim < 0 || (slots_[victim].used && slot.lastUseful < slots_[victim].lastUseful))) {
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
    for (int j = 0; j < liveCount_; ++j) {
      Slot& slot = slots_[j];
      slot.enter = model_.enter(slot.diagonal - enterFrom_);
    }
  }
  bool atStart = bestState_ == kStartState;
  int64_t base = atStart ? 0 : best_;
  uint8_t byte = pair_.newData[i];
  uint8_t before = i > 0 ? pair_.newData[i - 1] : 0;
  int64_t newBest = base + (atStart ? model_.tuple : 0) + model_.extraCost(before, byte);
  uint8_t newState = kExtraState;
  StayedMask stayed = 0;
  if (i >= insideFrom_ && i < insideTo_) {
    weighSlots<true>(i, base, byte, newBest, newState, stayed);
  } else {
    weighSlots<false>(i, base, byte, newBest, newState, stayed);
  }
  log_.record(i, bestState_, stayed);
  if (bestState_ < kSlots) extraDiagonal_ = bestDiagonal_;
  best_ = newBest;
  bestState_ = newState;
  bestDiagonal_ = newState < kSlots ? slots_[newState].diagonal : extraDiagonal_;
}

template <bool kInside>
void PathFinder::weighSlots(int64_t i, int64_t base, uint8_t byte, int64_t& newBest, uint8_t& newState,
                            StayedMask& stayed) {
  // Kept in locals: the compiler cannot tell that the slot stores leave them be.
  const uint8_t* oldData = pair_.oldData;
  const auto oldSize = static_cast<uint64_t>(pair_.oldSize);
  const uint16_t* prices = model_.difference.data();
  const int live = liveCount_;
  // Two running minima, of the even and of the odd slots: one chain of
  // compares through every slot would be the loop's critical path. Each
  // keeps the first slot of its least cost, and the extra state wins ties,
  // so merged they give what one pass in slot order gives. Nothing below
  // branches on the data: whether a slot stays, or beats the minimum, is as
  // good as random, and each mispredicted branch costs more than the work.
  int64_t leastEven = newBest, leastOdd = newBest;
  uint32_t stateEven = newState, stateOdd = newState;
  StayedMask mask = 0;
  auto step = [&](int j, int64_t& least, uint32_t& state) {
    Slot& slot = slots_[j];
    // Past either end of the old content the old byte counts as 0.
    auto o = static_cast<uint64_t>(i + slot.diagonal);
    uint8_t oldByte = kInside ? oldData[o] : (o < oldSize ? oldData[o] : 0);
    auto difference = static_cast<uint8_t>(byte - oldByte);
    int64_t c = slot.cost;
    int64_t enter = base + slot.enter;
    bool stay = c <= enter;
    c = stay ? c : enter;
    mask |= static_cast<StayedMask>(stay) << j;
    int64_t useful = slot.lastUseful;
    slot.lastUseful = useful + ((i - useful) & -static_cast<int64_t>(stay));
    c += prices[slot.lastDifference * 256 + difference];
    slot.lastDifference = difference;
    slot.cost = c;
    bool better = c < least;
    least = better ? c : least;
    state = better ? static_cast<uint32_t>(j) : state;
  };
  int j = 0;
  for (; j + 1 < live; j += 2) {
    step(j, leastEven, stateEven);
    step(j + 1, leastOdd, stateOdd);
  }
  if (j < live) step(j, leastEven, stateEven);
  // The odd chain's slot wins only when cheaper, or as cheap and earlier.
  bool odd = leastOdd < leastEven || (leastOdd == leastEven && stateOdd < stateEven);
  newBest = odd ? leastOdd : leastEven;
  newState = static_cast<uint8_t>(odd ? stateOdd : stateEven);
  stayed = mask;
}

// Inside a long stretch of equal bytes on the best diagonal, with no other
// slot's history better than a fresh entry, no other choice can pay off:
// the path is pinned to it without weighing the others, which enter afresh
// after it. Returns how many positions were decided so, or 0.
int64_t PathFinder::pin(int64_t i, int64_t limit) {
  int j = bestState_;
  Slot& pinned = slots_[j];
  if (!othersNoBetter(j)) return 0;
  int64_t run = sameRun(pair_, i, pinned.diagonal, limit - i);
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
  pinned.cost += model_.differenceCost(pinned.lastDifference, 0) + (length - 1) * same;
  pinned.lastDifference = 0;
  pinned.lastUseful = i + length - 1;
  for (int n = 0; n < liveCount_; ++n) {
    Slot& other = slots_[n];
    if (n == j) continue;
    other.cost = kInfinity;
    other.lastDifference = pair_.difference(i + length - 1, other.diagonal);
  }
  best_ = pinned.cost;
  return length;
}

bool PathFinder::othersNoBetter(int j) const {
  for (int n = 0; n < liveCount_; ++n) {
    const Slot& other = slots_[n];
    if (n != j && other.cost < slots_[j].cost + model_.enter(other.diagonal - slots_[j].diagonal)) return false;
  }
  return true;
}

// Traces back what is decided so far from the cheapest state, and makes the
// rest of the path go through it.
void PathFinder::cut(int64_t i) {
  commit(i, bestState_);
  for (int n = 0; n < liveCount_; ++n) {
    if (n != bestState_) slots_[n].cost = kInfinity;
  }
}

void PathFinder::commit(int64_t end, uint8_t state) {
  std::array<int64_t, kSlots> diagonals;
  for (int j = 0; j < kSlots; ++j) diagonals[j] = slots_[j].diagonal;
  log_.traceBack(end, state, diagonals);
}

}  // namespace

std::vector<Run> cheapestPath(const ContentPair& pair, const std::vector<Seed>& seeds, const CostModel& model,
                              int liveDiagonals) {
  return PathFinder(pair, model, liveDiagonals).run(seeds);
}

}  // namespace drevix
