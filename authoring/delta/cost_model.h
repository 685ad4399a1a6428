// What the pieces of a delta are expected to cost once compressed, so that
// the path search can weigh adding against copying and against new tuples.
#ifndef DREVIX_AUTHORING_DELTA_COST_MODEL_H_
#define DREVIX_AUTHORING_DELTA_COST_MODEL_H_

#include <bit>
#include <cstdint>
#include <vector>

#include "authoring/delta/content_pair.h"

namespace drevix {

// Costs are in 1/256 of a bit: fine enough for the near-free zero bytes of
// long equal stretches.
inline constexpr int64_t kCostUnit = 256;

struct CostModel {
  // A byte of the difference or extra stream, given the byte before it in
  // the same stream: [previous * 256 + byte]. bzip2 prices bytes by their
  // context, and an order-1 model is the cheapest that sees it.
  std::vector<uint16_t> difference;
  std::vector<uint16_t> extra;
  int64_t tuple = 0;     // a control tuple that does not move the old position
  int64_t seekByte = 0;  // and each byte its move needs

  uint16_t differenceCost(uint8_t previous, uint8_t byte) const { return difference[previous * 256 + byte]; }
  uint16_t extraCost(uint8_t previous, uint8_t byte) const { return extra[previous * 256 + byte]; }
  // A new tuple whose add run starts `seek` off the diagonal before it.
  int64_t enter(int64_t seek) const {
    uint64_t magnitude = seek < 0 ? 0 - static_cast<uint64_t>(seek) : static_cast<uint64_t>(seek);
    return tuple + (static_cast<int64_t>(std::bit_width(magnitude)) + 7) / 8 * seekByte;
  }
};

// Before any path is known: difference bytes priced flat (zeros almost free),
// extra bytes by how the new content itself runs.
CostModel initialCostModel(const ContentPair& pair);

// Makes changed bytes (difference bytes other than 0) `factor` times dearer.
void scaleChangedBytes(CostModel& model, double factor);

// Reprices the difference bytes from the pairs `runs` would store, softened
// towards the flat prices so that what `runs` avoided stays possible.
void learnDifferenceCosts(CostModel& model, const ContentPair& pair, const std::vector<Run>& runs);

}  // namespace drevix

#endif  // DREVIX_AUTHORING_DELTA_COST_MODEL_H_
