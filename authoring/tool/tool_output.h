// What every DrevixTool command says besides its result: a result that cannot
// be written out, and the wait for another edit of the same patch file.
#ifndef DREVIX_AUTHORING_TOOL_TOOL_OUTPUT_H_
#define DREVIX_AUTHORING_TOOL_TOOL_OUTPUT_H_

#include <functional>
#include <string>

namespace drevix {

// Writes `text` to standard output. Returns an empty string, or the failure
// ("cannot write to standard output: REASON"): a result that did not reach
// its reader is no success.
std::string printOut(const std::string& text);

// The notice an edit of `patch` gives while it waits for another edit to
// finish: on a terminal, and never under -q. Null when there is none.
std::function<void()> waitNotice(bool quiet, const std::string& patch);

}  // namespace drevix

#endif  // DREVIX_AUTHORING_TOOL_TOOL_OUTPUT_H_
