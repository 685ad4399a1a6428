// One position of the path search, for every live slot at once: the search's
// innermost loop, written once portably and once a vector of slots at a
// time. Both give the same costs, states and masks, bit for bit.
#ifndef DREVIX_AUTHORING_DELTA_SLOT_WEIGHING_H_
#define DREVIX_AUTHORING_DELTA_SLOT_WEIGHING_H_

#include <array>
#include <cstdint>

#include "authoring/delta/content_pair.h"
#include "authoring/delta/decision_log.h"

namespace drevix {

// The slots of the search, a field to an array, so that a vector holds the
// same field of neighbouring slots.
struct Slots {
  // Of the cheapest path whose last byte is added on the slot's diagonal.
  alignas(32) std::array<int64_t, kSlots> cost{};
  alignas(32) std::array<int64_t, kSlots> diagonal{};
  // The price of a tuple entering the slot from the best path's diagonal.
  alignas(32) std::array<int64_t, kSlots> enter{};
  // The last position the slot's own history beat a fresh entry.
  alignas(32) std::array<int64_t, kSlots> lastUseful{};
  alignas(32) std::array<int32_t, kSlots> lastDifference{};  // 0 to 255
};

// What weighing position `i` of the new content starts from and gives: the
// cheapest cost and state, starting as the extra state's, and a bit for
// every slot that kept its own history.
struct Weighing {
  int64_t i = 0;
  int64_t base = 0;  // the cost a fresh entry adds its tuple's price to
  uint8_t byte = 0;  // the new content's byte at i
  int64_t best = 0;
  uint8_t state = 0;
  StayedMask stayed = 0;
};

// `prices` are the model's difference prices, [previous * 256 + byte].
// Weighs slots [0, live). Each either keeps its cost or enters afresh at
// base + enter, whichever is less (keeping on a tie), then pays the price
// of its difference byte; the cheapest slot, or the earliest of the
// cheapest, becomes the state unless `best` is no dearer. With kInside
// every slot's old byte must exist; otherwise one past either end counts
// as 0.
template <bool kInside>
void weighSlots(Slots& slots, int live, const ContentPair& pair, const uint16_t* prices, Weighing& w);

// Whether this machine runs weighSlotsInVectors.
bool slotVectorsAvailable();

// Below this many live slots the portable loop is the faster (measured: a
// vector kernel's fixed cost is about four slots' worth of the loop).
inline constexpr int kVectorSlotsFrom = 8;

// The same as weighSlots<true>, a vector of slots at a time, where old
// bytes i + diagonal to i + diagonal + 3 exist for every live slot and
// `prices` is aligned to 4 bytes. Only where slotVectorsAvailable().
void weighSlotsInVectors(Slots& slots, int live, const ContentPair& pair, const uint16_t* prices, Weighing& w);

}  // namespace drevix

#endif  // DREVIX_AUTHORING_DELTA_SLOT_WEIGHING_H_
