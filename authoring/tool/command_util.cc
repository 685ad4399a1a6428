/*
 * Helpers for the tool's commands: they build a command's outcome, word counts, and read numbers
 * and folder operands. Failures travel as text, with an empty string meaning success.
 */
#include "authoring/tool/command_util.h"

#include "authoring/patchfile/entry_listing.h"
#include "authoring/patchfile/release_tree.h"
#include "authoring/tool/tool_output.h"
#include "common/cores.h"

namespace drevix {

CommandOutcome failed(const std::string& cause) { return {1, {cause}, false}; }

CommandOutcome usageFailure(const std::string& cause) { return {2, {cause}, true}; }

// A report that cannot be printed turns the outcome into a failure with status 1, whatever status
// was asked for.
CommandOutcome printed(const std::string& report, int status) {
  std::string failure = printOut(report);
  return failure.empty() ? CommandOutcome{status, {}, false} : failed(failure);
}

std::string counted(uint64_t count, const char* one, const char* many) {
  return std::to_string(count) + " " + (count == 1 ? one : many);
}

// Returns 0 for text it refuses, so a plain "0" cannot be told from a refusal.
uint64_t parseCount(const std::string& text, uint64_t max) {
  if (text.empty() || text.size() > 20) return 0;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return 0;
    unsigned digit = static_cast<unsigned>(c - '0');
    if (value > (max - digit) / 10) return 0;
    value = value * 10 + digit;
  }
  return value;
}

unsigned defaultJobs() { return usableCores(); }

// Needs at least two operands; the first is skipped and not checked. Both outputs are set even
// when a message is returned.
std::string folderOperands(const CommandOptions& options, std::vector<std::string>& olds, std::string& next) {
  olds.assign(options.operands.begin() + 1, options.operands.end() - 1);
  next = options.operands.back();
  for (size_t i = 1; i < options.operands.size(); ++i) {
    if (!isFolder(options.operands[i])) return options.operands[i] + " is not a folder";
  }
  return {};
}

uint64_t entryLength(const IndexedEntry& entry) {
  return kEntryHeaderSize + static_cast<uint64_t>(entry.header.payloadLength);
}

}  // namespace drevix
