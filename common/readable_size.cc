#include "common/readable_size.h"

#include <iterator>

namespace drevix {

std::string readableSize(uint64_t bytes) {
  if (bytes < 1000) return std::to_string(bytes) + " B";
  static const char* const kUnits[] = {"kB", "MB", "GB", "TB", "PB", "EB"};
  uint64_t unit = 1000;
  for (size_t i = 0;; ++i, unit *= 1000) {
    // Tenths of the unit, rounded half up; without a product that could wrap.
    uint64_t tenth = unit / 10;
    uint64_t tenths = bytes / tenth + (bytes % tenth >= tenth / 2 ? 1 : 0);
    // 999.95 kB shows as 1.0 MB, not 1000.0 kB.
    if (tenths < 10000 || i + 1 == std::size(kUnits)) {
      return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + " " + kUnits[i];
    }
  }
}

}  // namespace drevix
