// Paths in the one spelling that both kinds of lookup compare and print.
#ifndef DREVIX_PROBE_TEXT_TIDY_PATH_H_
#define DREVIX_PROBE_TEXT_TIDY_PATH_H_

#include <string>
#include <string_view>

namespace drevix::probe {

// `absolute` with repeated slashes, "." components and a trailing slash
// dropped; "/" for nothing left. ".." stays: whether it undoes the component
// before it depends on links, which are not resolved here.
std::string tidyPath(std::string_view absolute);

}  // namespace drevix::probe

#endif  // DREVIX_PROBE_TEXT_TIDY_PATH_H_
