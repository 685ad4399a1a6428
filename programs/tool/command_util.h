// What several DrevixTool commands share: making their outcomes, reading
// counts and folder operands, and the sizes of entries.
#ifndef DREVIX_PROGRAMS_TOOL_COMMAND_UTIL_H_
#define DREVIX_PROGRAMS_TOOL_COMMAND_UTIL_H_

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "authoring/patchfile/patch_file.h"
#include "programs/tool/commands.h"
#include "drevix/errors.h"
#include "release/minisign.h"

namespace drevix {

// How long release and prune wait for another run holding the release
// folder's lock: longer than any release takes, short of a script that
// hangs for good.
inline constexpr std::chrono::hours kReleaseLockWait{1};

// The one table of DrevixTool's exit statuses for failures: 3 for a key,
// signature or manifest refused, 4 for an expired manifest, else 1.
int statusOf(ErrorCode code);

// The command failed for `cause`, of that kind.
CommandOutcome failed(ErrorCode code, const std::string& cause);
CommandOutcome failed(const Error& error);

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

// The OLDDIR... NEWDIR operands after PATCH; each must be a folder, else
// kInvalidArgument (a usage error).
Error folderOperands(const CommandOptions& options, std::vector<std::string>& olds, std::string& next);

// Reads the minisign public key at `path`; a failed outcome when it cannot
// be read or is refused.
CommandOutcome readPublicKeyFile(const std::string& path, MinisignPublicKey& key);

// a + b, or UINT64_MAX when that does not fit: for totals of sizes that
// files give.
uint64_t addCapped(uint64_t a, uint64_t b);

// The bytes `entry` takes in its patch file.
uint64_t entryLength(const IndexedEntry& entry);

// {"patch": PATCH, "NAME": [entries, one a line as list --json has them]
// and `more` (", \"key\": value" pairs) after it}.
std::string entriesJson(const std::string& patch, const char* name, const std::vector<IndexedEntry>& entries,
                        const std::string& more = {});

// JSON strings as the items of an array on one line.
std::string stringsJson(const std::vector<std::string>& texts);

}  // namespace drevix

#endif  // DREVIX_PROGRAMS_TOOL_COMMAND_UTIL_H_
