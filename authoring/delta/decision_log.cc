/*
 * Follows the decisions from the newest position back to the chunk's start. Slot changes are
 * undone on the way, so each add run gets the diagonal its slot held at that time. Runs are found
 * last first, then appended in path order.
 */
#include "authoring/delta/decision_log.h"

#include <algorithm>

namespace drevix {

DecisionLog::DecisionLog(int64_t newSize) {
  auto window = static_cast<size_t>(std::min(newSize, kChunk));
  from_ = std::make_unique_for_overwrite<uint8_t[]>(window);
  stayed_ = std::make_unique_for_overwrite<StayedMask[]>(window);
}

void DecisionLog::traceBack(int64_t end, uint8_t state, const std::array<int64_t, kSlots>& diagonals) {
  std::array<int64_t, kSlots> diagonal = diagonals;
  size_t change = changes_.size();
  std::vector<Run> reversed;
  bool extend = false;
  for (int64_t p = end - 1; p >= chunkStart_; --p) {
    for (; change > 0 && changes_[change - 1].position > p; --change) {
      diagonal[changes_[change - 1].slot] = changes_[change - 1].previous;
    }
    bool add = state != kExtraState;
    if (extend) {
      reversed.back().start = p;
      ++reversed.back().length;
    } else {
      reversed.push_back({p, 1, add, add ? diagonal[state] : 0});
    }
    auto at = static_cast<size_t>(p - chunkStart_);
    // The slot kept its own history here, so the state stays as it is and from_ is not consulted.
    if (add && (stayed_[at] >> state & 1u)) {
      extend = true;
      continue;
    }
    uint8_t previous = from_[at];
    // An add run entered afresh starts here even when the state before is the same slot; extra
    // bytes after extra bytes go on.
    extend = !add && previous == kExtraState;
    state = previous;
  }
  // Only the chunk's earliest run, found last, may continue a run from before the chunk.
  for (size_t k = reversed.size(); k > 0; --k) append(reversed[k - 1], k == reversed.size() && extend);
  changes_.clear();
  chunkStart_ = end;
}

void DecisionLog::extendLastRun(int64_t length) {
  runs_.back().length += length;
  chunkStart_ += length;
}

void DecisionLog::append(const Run& run, bool continues) {
  if (continues && !runs_.empty() && runs_.back().add == run.add && runs_.back().diagonal == run.diagonal) {
    runs_.back().length += run.length;
  } else {
    runs_.push_back(run);
  }
}

}  // namespace drevix
