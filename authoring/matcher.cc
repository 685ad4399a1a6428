#include "authoring/matcher.h"

#include <algorithm>

namespace drevix {

// Placeholder until the suffix-sorting matcher lands: position by position.
Delta computeDelta(const uint8_t* oldData, size_t oldSize, const uint8_t* newData, size_t newSize,
                   const ProgressFn&) {
  Delta delta;
  size_t common = std::min(oldSize, newSize);
  delta.difference.resize(common);
  for (size_t i = 0; i < common; ++i) delta.difference[i] = static_cast<uint8_t>(newData[i] - oldData[i]);
  delta.extra.assign(newData + common, newData + newSize);
  delta.tuples.push_back({static_cast<int64_t>(common), static_cast<int64_t>(newSize - common), 0});
  return delta;
}

}  // namespace drevix
