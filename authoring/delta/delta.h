// What the delta engine produces for one pair of contents, before it is
// compressed into an entry's three streams.
#ifndef DREVIX_AUTHORING_DELTA_DELTA_H_
#define DREVIX_AUTHORING_DELTA_DELTA_H_

#include <cstdint>
#include <vector>

#include "applier/format.h"

namespace drevix {

// The uncompressed delta: tuples, the bytes their add runs consume and the
// bytes their extra runs consume, in order.
struct Delta {
  std::vector<ControlTuple> tuples;
  std::vector<uint8_t> difference;
  std::vector<uint8_t> extra;
};

// The control stream's uncompressed bytes: 24 per tuple, in order.
std::vector<uint8_t> encodeControlStream(const std::vector<ControlTuple>& tuples);

}  // namespace drevix

#endif  // DREVIX_AUTHORING_DELTA_DELTA_H_
