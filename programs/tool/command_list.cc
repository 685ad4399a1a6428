// list: PATCH's entries, as lines or as one JSON document.
#include "authoring/patchfile/entry_listing.h"
#include "authoring/patchfile/patch_file.h"
#include "programs/tool/command_util.h"
#include "programs/tool/commands.h"

namespace drevix {

CommandOutcome runList(const CommandOptions& options) {
  const std::string& patch = options.operands.front();
  PatchIndex index;
  if (Error error = readPatchIndex(patch, index)) return failed(error);
  std::string out;
  if (options.json) {
    out = formatIndexJson(index);
  } else if (!options.quiet) {
    for (const IndexedEntry& entry : index.entries) out += formatEntryLine(entry);
  }
  CommandOutcome outcome = printed(out);
  if (outcome.status != 0) return outcome;
  // The entries before the damage are listed all the same; the damage is
  // told after them.
  for (const PatchFault& fault : index.faults) outcome.failures.push_back(patch + ": " + describeFault(fault));
  outcome.status = index.faults.empty() ? 0 : 1;
  return outcome;
}

}  // namespace drevix
