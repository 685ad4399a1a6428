// What the delta engine produces for one pair of contents, before it is
// compressed into an entry's three streams.
#ifndef DREVIX_AUTHORING_DELTA_DELTA_H_
#define DREVIX_AUTHORING_DELTA_DELTA_H_

#include <cstdint>
#include <string>
#include <vector>

#include "format/format.h"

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

// Empty when every add run of `tuples` faces old bytes that exist, in
// [0, oldSize), else which tuple's does not. The format lets an add run
// reach past them (nothing is added there), but strict readers refuse that.
std::string addRunOutsideOld(const std::vector<ControlTuple>& tuples, int64_t oldSize);

}  // namespace drevix

#endif  // DREVIX_AUTHORING_DELTA_DELTA_H_
