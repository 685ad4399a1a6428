// A look at a desktop entry's raw bytes before it is parsed: a file whose
// Name lines cannot hold the name asked for is passed over unparsed.
#ifndef DREVIX_PROBE_DESKTOP_ENTRY_PREFILTER_H_
#define DREVIX_PROBE_DESKTOP_ENTRY_PREFILTER_H_

#include <string>
#include <string_view>
#include <vector>

namespace drevix::probe {

// The stretches of `name` that any writer of a key file leaves as they are
// (escapes stand for blanks, line ends and backslashes), in lower case: a
// Name line without one of them, in any case, cannot hold the name.
std::vector<std::string> plainStretches(std::string_view name);

// Whether some Name or X-AppImage-Old-Name line of the raw entry `bytes`
// holds every stretch: false only when the entry cannot have the name.
bool mayHoldName(std::string_view bytes, const std::vector<std::string>& stretches);

}  // namespace drevix::probe

#endif  // DREVIX_PROBE_DESKTOP_ENTRY_PREFILTER_H_
