#include "authoring/delta/delta.h"

namespace drevix {

std::vector<uint8_t> encodeControlStream(const std::vector<ControlTuple>& tuples) {
  std::vector<uint8_t> bytes(tuples.size() * kControlTupleSize);
  for (size_t i = 0; i < tuples.size(); ++i) encodeControlTuple(tuples[i], bytes.data() + i * kControlTupleSize);
  return bytes;
}

}  // namespace drevix
