// What the path search decided at each position, and the trace back through
// those decisions that turns them into runs.
//
// The forward pass (delta_path.cc) records, for every position it weighs, the
// cheapest state before it and which slots kept their own history there;
// slots are reused for other diagonals over time, so it also records when a
// slot changed hands. Tracing back from a final state recovers the path.
#ifndef DREVIX_AUTHORING_DELTA_DECISION_LOG_H_
#define DREVIX_AUTHORING_DELTA_DECISION_LOG_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <vector>

#include "authoring/delta/content_pair.h"

namespace drevix {

// Most diagonals the path weighs at once.
inline constexpr int kMaxLiveDiagonals = 32;

// States of the path at a position: an add run on slot 0 .. kSlots - 1, an
// extra run, or nothing yet.
inline constexpr int kSlots = kMaxLiveDiagonals;
inline constexpr uint8_t kExtraState = kSlots;
inline constexpr uint8_t kStartState = kSlots + 1;
static_assert(kSlots + 1 <= std::numeric_limits<uint8_t>::max(), "states are stored in one byte");

// One bit per slot: whether it kept its own history at a position.
using StayedMask = uint32_t;
static_assert(kSlots <= std::numeric_limits<StayedMask>::digits, "StayedMask needs a bit for every slot");

// Decisions are traced back at the latest after this many positions, which
// bounds the memory; the path may then be a little worse at the cut.
inline constexpr int64_t kChunk = int64_t{1} << 18;

class DecisionLog {
 public:
  explicit DecisionLog(int64_t newSize);

  // The first position whose decisions are not traced back yet.
  int64_t chunkStart() const { return chunkStart_; }
  bool full(int64_t i) const { return i - chunkStart_ == kChunk; }

  // Before position i the cheapest state was `from`; `stayed` has the bit of
  // every slot that kept its own history at i.
  void record(int64_t i, uint8_t from, StayedMask stayed) {
    auto at = static_cast<size_t>(i - chunkStart_);
    from_[at] = from;
    stayed_[at] = stayed;
  }

  // From `position` on, `slot` holds another diagonal; it held `previous`.
  void slotChanged(int64_t position, int slot, int64_t previous) { changes_.push_back({position, slot, previous}); }

  // Follows the decisions back from `state` at position end - 1 to the
  // chunk's start, given the diagonal every slot holds now, appends the
  // runs found and starts a new chunk at `end`.
  void traceBack(int64_t end, uint8_t state, const std::array<int64_t, kSlots>& diagonals);

  // The last run found goes on for `length` more positions, decided without
  // weighing; the next chunk starts after them.
  void extendLastRun(int64_t length);

  std::vector<Run> takeRuns() { return std::move(runs_); }

 private:
  struct SlotChange {
    int64_t position;  // from here on the slot holds another diagonal
    int slot;
    int64_t previous;
  };

  void append(const Run& run, bool continues);

  int64_t chunkStart_ = 0;
  // Written before read, position by position: zero-filling them first
  // would cost more than a small delta's whole path search.
  std::unique_ptr<uint8_t[]> from_;
  std::unique_ptr<StayedMask[]> stayed_;
  std::vector<SlotChange> changes_;
  std::vector<Run> runs_;
};

}  // namespace drevix

#endif  // DREVIX_AUTHORING_DELTA_DECISION_LOG_H_
