// What several DrevixTool commands share: making their outcomes, reading
// counts and folder operands, and the sizes of entries.
#ifndef DREVIX_AUTHORING_TOOL_COMMAND_UTIL_H_
#define DREVIX_AUTHORING_TOOL_COMMAND_UTIL_H_

#include <cstdint>
#include <string>
#include <vector>

#include "authoring/patchfile/patch_file.h"
#include "authoring/tool/commands.h"

namespace drevix {

// The command failed (status 1) for `cause`.
CommandOutcome failed(const std::string& cause);

// The command line was wrong (status 2) for `cause`.
CommandOutcome usageFailure(const std::string& cause);

// A report is the command's result: one that cannot be written out fails it.
CommandOutcome printed(const std::string& report, int status = 0);

// "1 entry", "2 entries".
std::string counted(uint64_t count, const char* one, const char* many);

// A whole decimal number from 1 to `max`, or 0 when `text` is not one.
uint64_t parseCount(const std::string& text, uint64_t max);

// The number of entries built at once when -j does not say.
unsigned defaultJobs();

// The OLDDIR... NEWDIR operands after PATCH; each must be a folder.
std::string folderOperands(const CommandOptions& options, std::vector<std::string>& olds, std::string& next);

// The bytes `entry` takes in its patch file.
uint64_t entryLength(const IndexedEntry& entry);

}  // namespace drevix

#endif  // DREVIX_AUTHORING_TOOL_COMMAND_UTIL_H_
