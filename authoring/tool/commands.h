// DrevixTool's commands. Each reads its operands, does its work through the
// patch-file library and prints its result; what went wrong comes back for
// the command line to tell.
#ifndef DREVIX_AUTHORING_TOOL_COMMANDS_H_
#define DREVIX_AUTHORING_TOOL_COMMANDS_H_

#include <string>
#include <vector>

namespace drevix {

struct CommandOptions {
  bool quiet = false;
  bool json = false;
  unsigned jobs = 0;  // 0: one per processor
  std::vector<std::string> operands;
};

struct CommandOutcome {
  int status = 0;                     // 0 success, 1 failure or faults found, 2 usage error
  std::vector<std::string> failures;  // each told on standard error, in order
  bool usage = false;                 // failures.front() is a usage error (status 2)
};

// add PATCH OLD... NEW
CommandOutcome runAdd(const CommandOptions& options);

// add --tree PATCH OLDDIR... NEWDIR
CommandOutcome runAddTree(const CommandOptions& options);

// remove PATCH INDEX...
CommandOutcome runRemove(const CommandOptions& options);

// list PATCH
CommandOutcome runList(const CommandOptions& options);

// verify PATCH [OLD...]
CommandOutcome runVerify(const CommandOptions& options);

// verify --tree PATCH OLDDIR... NEWDIR
CommandOutcome runVerifyTree(const CommandOptions& options);

// merge PATCH SOURCE...
CommandOutcome runMerge(const CommandOptions& options);

}  // namespace drevix

#endif  // DREVIX_AUTHORING_TOOL_COMMANDS_H_
