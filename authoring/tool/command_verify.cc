// verify and verify --tree: PATCH checked on its own, against OLD files, or
// against whole releases.
#include "authoring/patchfile/release_tree.h"
#include "authoring/patchfile/tree_verify.h"
#include "authoring/patchfile/verify.h"
#include "authoring/tool/command_util.h"
#include "authoring/tool/commands.h"
#include "common/name_text.h"

namespace drevix {

CommandOutcome runVerify(const CommandOptions& options) {
  const std::string& patch = options.operands.front();
  VerifyReport report;
  // An error here means the check could not be carried out and goes to standard error through
  // failed(); faults are what a completed check found, and belong to the report on standard
  // output. Both end in status 1. Without OLD operands the list passed is empty.
  std::string error = verifyPatchFile(patch, {options.operands.begin() + 1, options.operands.end()}, report).detail();
  if (!error.empty()) return failed(error);
  int status = report.faults.empty() ? 0 : 1;
  if (options.quiet) return {status, {}, false};
  std::string out;
  for (const std::string& fault : report.faults) out += fault + "\n";
  out += patch + ": " + counted(report.entries, "entry", "entries") + ", " + std::to_string(report.rebuilt) +
         " rebuilt, " + (report.faults.empty() ? "no faults" : counted(report.faults.size(), "fault", "faults")) + "\n";
  // The status of the faults survives a good write; a failed write makes it 1 in either case.
  return printed(out, status);
}

CommandOutcome runVerifyTree(const CommandOptions& options) {
  const std::string& patch = options.operands.front();
  std::vector<std::string> oldRoots;
  std::string newRoot;
  std::string error = folderOperands(options, oldRoots, newRoot);
  // A wrong folder operand is the caller's mistake and ends in status 2 with the usage lines,
  // while a scan or check that fails later ends in status 1.
  if (!error.empty()) return usageFailure(error);
  ReleasePairing pairing;
  error = scanReleases(oldRoots, newRoot, pairing);
  if (!error.empty()) return failed(error);
  TreeVerifyReport report;
  error = verifyTreePatch(patch, pairing, report);
  if (!error.empty()) return failed(error);
  int status = report.faults.empty() ? 0 : 1;
  // Returns before any text is built, so with -q a fault shows in the status alone.
  if (options.quiet) return {status, {}, false};
  std::string out;
  for (const std::string& fault : report.faults) out += fault + "\n";
  out += quotedName(patch) + ": " + counted(report.files, "file", "files") + " of " +
         counted(oldRoots.size(), "release", "releases") + ", " + std::to_string(report.patched) + " patched, " +
         std::to_string(report.upToDate) + " up to date, " + std::to_string(report.noEntry) + " with no entry, " +
         (report.faults.empty() ? "no faults" : counted(report.faults.size(), "fault", "faults")) + "\n";
  return printed(out, status);
}

}  // namespace drevix
