// DrevixTool's commands over whole releases and over several patch files:
// add --tree, verify --tree and merge. They print their reports themselves;
// failures and usage errors come back for the command line to tell.
#ifndef DREVIX_AUTHORING_TOOL_TREE_COMMANDS_H_
#define DREVIX_AUTHORING_TOOL_TREE_COMMANDS_H_

#include <string>
#include <vector>

namespace drevix {

struct TreeCommandOptions {
  bool quiet = false;
  bool json = false;
  unsigned jobs = 0;  // 0: one per processor
  std::vector<std::string> operands;
};

struct CommandOutcome {
  int status = 0;       // when `failure` is empty
  std::string failure;  // why the command failed (status 1), or the usage error
  bool usage = false;   // `failure` is a usage error (status 2)
};

// add --tree PATCH OLDDIR... NEWDIR
CommandOutcome runAddTree(const TreeCommandOptions& options);

// verify --tree PATCH OLDDIR... NEWDIR
CommandOutcome runVerifyTree(const TreeCommandOptions& options);

// merge PATCH SOURCE...
CommandOutcome runMerge(const TreeCommandOptions& options);

}  // namespace drevix

#endif  // DREVIX_AUTHORING_TOOL_TREE_COMMANDS_H_
