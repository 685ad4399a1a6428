// DrevixTool's commands. Each reads its operands, does its work through the
// patch-file library and prints its result; what went wrong comes back for
// the command line to tell.
#ifndef DREVIX_PROGRAMS_TOOL_COMMANDS_H_
#define DREVIX_PROGRAMS_TOOL_COMMANDS_H_

#include <map>
#include <string>
#include <vector>

#include "drevix/errors.h"

namespace drevix {

struct CommandOptions {
  bool quiet = false;  // never together with json, which wins
  bool json = false;
  bool yes = false;  // prune: remove, not only list
  bool noBundles = false;  // release: a manifest as before bundles, which clients without them read
  unsigned jobs = 0;  // 0: one per processor
  std::map<std::string, std::string> values;  // the options that take a value, by name ("--seq")
  std::map<std::string, std::vector<std::string>> lists;  // those that may be given again, each value in order
  std::vector<std::string> operands;
};

struct CommandOutcome {
  int status = 0;                     // 0 success, 1 failure or faults found, 2 usage error, or as statusOf says
  std::vector<std::string> failures;  // each told on standard error, in order (warnings too, with status 0)
  bool usage = false;                 // failures.front() is a usage error (status 2)
  // What failures.back() is, when the command failed; kOk for faults found,
  // which the report tells.
  ErrorCode code = ErrorCode::kOk;
  bool reported = false;  // the command's report reached standard output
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

// release --product ID --name NAME --seq N [--expires TIME] [--sign SECKEY
// [--password-file FILE]] [--from OLDDIR]... [-j N] [--no-bundles] OUTDIR NEWDIR [PATCH...]
CommandOutcome runRelease(const CommandOptions& options);

// check -k PUBKEY RELEASE [FOLDER]
CommandOutcome runCheck(const CommandOptions& options);

// prune [--yes] [-k PUBKEY] OUTDIR
CommandOutcome runPrune(const CommandOptions& options);

}  // namespace drevix

#endif  // DREVIX_PROGRAMS_TOOL_COMMANDS_H_
