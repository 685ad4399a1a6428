#include "authoring/tool/tool_output.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iterator>

#include "common/name_text.h"
#include "common/write_all.h"

namespace drevix {

std::string printOut(const std::string& text) {
  if (writeAll(STDOUT_FILENO, text)) return {};
  return std::string("cannot write to standard output: ") + std::strerror(errno);
}

std::function<void()> waitNotice(bool quiet, const std::string& patch) {
  if (quiet || !isatty(STDERR_FILENO)) return nullptr;
  // Holds its own copy of the name, so the notice may outlive the caller's string.
  return [patch] {
    writeAll(STDERR_FILENO, "DrevixTool: waiting for another edit of " + quotedName(patch) + " to finish\n");
  };
}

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

std::string errorJson(ErrorCode code, const std::string& message) {
  return "{\"error\": {\"code\": " + std::to_string(static_cast<int>(code)) + ", \"name\": " +
         jsonString(errorName(code)) + ", \"message\": " + jsonString(message) + "}}\n";
}

}  // namespace drevix
