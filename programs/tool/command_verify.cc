// verify and verify --tree: PATCH checked on its own, against OLD files, or
// against whole releases.
#include <sys/stat.h>
#include <unistd.h>

#include <set>

#include "authoring/tree/release_tree.h"
#include "authoring/tree/tree_verify.h"
#include "authoring/patchfile/verify.h"
#include "programs/tool/command_util.h"
#include "programs/tool/commands.h"
#include "programs/tool/progress_line.h"
#include "common/name_text.h"

namespace drevix {
namespace {

// Carries out the two verify commands. Each takes the patch path from the first operand, adds up
// the bytes it expects to be read, starts a progress line with that total, has the library fill a
// report, and stops the line before it prints. An Error ends the command as a failure, while
// faults found in a patch come back in the report, make the status 1 and are printed as part of
// the result. The progress line needs a terminal on standard error and neither --quiet nor --json.
bool showsProgress(const CommandOptions& options) { return !options.quiet && !options.json && isatty(STDERR_FILENO); }

// The size of `path`, or 0 when it cannot be told (the check then says why).
uint64_t sizeOf(const std::string& path) {
  struct stat status;
  return stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode) ? static_cast<uint64_t>(status.st_size) : 0;
}

// `counts` goes in unescaped, so it must be finished JSON members that begin with a comma, as in
// `, "entries": 2`.
std::string summaryJson(const std::string& patch, const std::string& counts, const std::vector<std::string>& faults) {
  return "{\"patch\": " + jsonString(patch) + counts + ", \"faults\": " + stringsJson(faults) + "}\n";
}

}  // namespace

CommandOutcome runVerify(const CommandOptions& options) {
  const std::string& patch = options.operands.front();
  // The command table asks for at least one operand, so front() is there; with PATCH alone this
  // list is empty and nothing is rebuilt.
  std::vector<std::string> olds(options.operands.begin() + 1, options.operands.end());
  ReadProgress progress(showsProgress(options), STDERR_FILENO);
  // Each old file is read to be digested and again to rebuild its entry.
  uint64_t total = sizeOf(patch);
  // An old file of 120000 bytes adds 240000 to the total, once for each reading.
  for (const std::string& old : olds) total = addCapped(total, addCapped(sizeOf(old), sizeOf(old)));
  progress.start("verifying " + quotedName(patch), total);
  VerifyReport report;
  Error error = verifyPatchFile(patch, olds, report);
  progress.stop();
  if (error) return failed(error);
  int status = report.faults.empty() ? 0 : 1;
  if (options.json) {
    return printed(summaryJson(patch,
                               ", \"entries\": " + std::to_string(report.entries) +
                                   ", \"rebuilt\": " + std::to_string(report.rebuilt),
                               report.faults),
                   status);
  }
  // Quiet drops the fault lines but not the status, so a script can still tell 1 from 0.
  if (options.quiet) return {status, {}, false};
  std::string out;
  for (const std::string& fault : report.faults) out += fault + "\n";
  out += patch + ": " + counted(report.entries, "entry", "entries") + ", " + std::to_string(report.rebuilt) +
         " rebuilt, " + (report.faults.empty() ? "no faults" : counted(report.faults.size(), "fault", "faults")) + "\n";
  return printed(out, status);
}

CommandOutcome runVerifyTree(const CommandOptions& options) {
  const std::string& patch = options.operands.front();
  std::vector<std::string> oldRoots;
  std::string newRoot;
  Error error = folderOperands(options, oldRoots, newRoot);
  // Folder operands that cannot be taken are a usage error, unlike a scan that fails below.
  if (error) return usageFailure(error.detail());
  ReadProgress progress(showsProgress(options), STDERR_FILENO);
  progress.start("reading the releases", 0);
  ReleasePairing pairing;
  error = scanReleases(oldRoots, newRoot, pairing);
  if (error) return failed(error);
  // Each old content an entry is taken for is read once, to rebuild it.
  uint64_t total = sizeOf(patch);
  std::set<std::array<uint8_t, 16>> rebuilt;
  for (const TreeMapping& mapping : pairing.mappings) {
    // Equal digests mean the file did not change and nothing is rebuilt. The set keeps a content
    // that several releases share from being counted again: three mappings from one 5000-byte
    // content add 5000, not 15000.
    if (mapping.from.digest != mapping.to.digest && rebuilt.insert(mapping.from.digest.bytes).second) {
      total = addCapped(total, mapping.from.size);
    }
  }
  progress.start("verifying " + quotedName(patch), total);
  TreeVerifyReport report;
  error = verifyTreePatch(patch, pairing, report);
  progress.stop();
  if (error) return failed(error);
  int status = report.faults.empty() ? 0 : 1;
  if (options.json) {
    return printed(summaryJson(patch,
                               ", \"files\": " + std::to_string(report.files) +
                                   ", \"releases\": " + std::to_string(oldRoots.size()) +
                                   ", \"patched\": " + std::to_string(report.patched) +
                                   ", \"upToDate\": " + std::to_string(report.upToDate) +
                                   ", \"noEntry\": " + std::to_string(report.noEntry),
                               report.faults),
                   status);
  }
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
