// The order of bundle versions by which the registry picks the newest of
// several copies of an application: "10.2" is newer than "9.12".
#ifndef DREVIX_PROBE_BUNDLE_VERSION_ORDER_H_
#define DREVIX_PROBE_BUNDLE_VERSION_ORDER_H_

#include <string_view>

namespace drevix::probe {

// Orders two bundle versions: the leading dot-separated numbers by value,
// then the text after them byte by byte. Negative, zero or positive.
int compareVersions(std::string_view a, std::string_view b);

}  // namespace drevix::probe

#endif  // DREVIX_PROBE_BUNDLE_VERSION_ORDER_H_
