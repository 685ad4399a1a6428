// Desktop file IDs (NAME.desktop) and the two ways a query compares IDs and
// names with them: exactly, then ignoring the case of ASCII letters.
#ifndef DREVIX_PROBE_DESKTOP_DESKTOP_ID_H_
#define DREVIX_PROBE_DESKTOP_DESKTOP_ID_H_

#include <string_view>

#include "probe/text/text.h"

namespace drevix::probe {

constexpr std::string_view kDesktopSuffix = ".desktop";

inline std::string_view withoutDesktopSuffix(std::string_view id) {
  return id.ends_with(kDesktopSuffix) ? id.substr(0, id.size() - kDesktopSuffix.size()) : id;
}

enum class Compare { kExact, kIgnoringCase };

inline bool same(std::string_view a, std::string_view b, Compare compare) {
  return compare == Compare::kExact ? a == b : sameIgnoringCase(a, b);
}

}  // namespace drevix::probe

#endif  // DREVIX_PROBE_DESKTOP_DESKTOP_ID_H_
