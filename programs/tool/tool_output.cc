/*
 * Carries what DrevixTool's commands say: results go to standard output, where a failed write
 * comes back as an Error, while the wait notice goes to standard error and its own write result is
 * ignored.
 */
#include "programs/tool/tool_output.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iterator>

#include "common/name_text.h"
#include "common/write_all.h"

namespace drevix {

Error printOut(const std::string& text) {
  if (writeAll(STDOUT_FILENO, text)) return {};
  bool full = errno == ENOSPC || errno == EDQUOT;
  return {full ? ErrorCode::kNoSpace : ErrorCode::kCannotWrite,
          std::string("cannot write to standard output: ") + std::strerror(errno)};
}

std::function<void()> waitNotice(bool quiet, const std::string& patch) {
  if (quiet || !isatty(STDERR_FILENO)) return nullptr;
  // Holds its own copy of the name, since the callback may run after the caller's string is gone.
  return [patch] {
    writeAll(STDERR_FILENO, "DrevixTool: waiting for another edit of " + quotedName(patch) + " to finish\n");
  };
}


std::string errorJson(ErrorCode code, const std::string& message) {
  return "{\"error\": {\"code\": " + std::to_string(static_cast<int>(code)) + ", \"name\": " +
         jsonString(errorName(code)) + ", \"message\": " + jsonString(message) + "}}\n";
}

}  // namespace drevix
