// What every DrevixTool command says besides its result: a result that cannot
// be written out, the wait for another edit of the same patch file, sizes
// for people and failures for programs.
#ifndef DREVIX_PROGRAMS_TOOL_TOOL_OUTPUT_H_
#define DREVIX_PROGRAMS_TOOL_TOOL_OUTPUT_H_

#include <cstdint>
#include <functional>
#include <string>

#include "common/readable_size.h"

#include "drevix/errors.h"

namespace drevix {

// Writes `text` to standard output. Fails with "cannot write to standard
// output: REASON" (kCannotWrite, or kNoSpace for a full file system): a
// result that did not reach its reader is no success.
Error printOut(const std::string& text);

// The notice an edit of `patch` gives while it waits for another edit to
// finish: on a terminal, and never under -q. Null when there is none.
std::function<void()> waitNotice(bool quiet, const std::string& patch);

// The one JSON document a command run with --json prints when it fails:
// {"error": {"code": N, "name": "...", "message": "..."}} and a line end,
// with the code's number and errorName().
std::string errorJson(ErrorCode code, const std::string& message);

}  // namespace drevix

#endif  // DREVIX_PROGRAMS_TOOL_TOOL_OUTPUT_H_
