// remove: entries taken out of PATCH by number.
#include <set>

#include "authoring/patchfile/entry_listing.h"
#include "authoring/patchfile/patch_file.h"
#include "programs/tool/command_util.h"
#include "programs/tool/commands.h"
#include "programs/tool/tool_output.h"

namespace drevix {
namespace {

// Reads the 1-based entry numbers named on the command line; fails with a
// usage error (kInvalidArgument).
Error parseIndexes(const std::vector<std::string>& texts, std::vector<uint64_t>& numbers) {
  std::set<uint64_t> seen;
  for (const std::string& text : texts) {
    uint64_t number = parseCount(text, UINT64_MAX);
    if (number == 0)
      return {ErrorCode::kInvalidArgument, "INDEX must be an entry number from 1 up, not '" + text + "'"};
    if (!seen.insert(number).second) {
      return {ErrorCode::kInvalidArgument, "entry " + std::to_string(number) + " is named twice"};
    }
    numbers.push_back(number);
  }
  return {};
}

}  // namespace

CommandOutcome runRemove(const CommandOptions& options) {
  const std::string& patch = options.operands.front();
  std::vector<uint64_t> numbers;
  Error error = parseIndexes({options.operands.begin() + 1, options.operands.end()}, numbers);
  if (error) return usageFailure(error.detail());
  // A missing PATCH is named as such here; the edit would take it for one
  // without entries.
  PatchIndex index;
  error = readPatchIndex(patch, index);
  if (error) return failed(error);
  std::vector<IndexedEntry> removed;
  auto plan = [&](const PatchIndex& current, PatchEdit& edit) {
    Error refusal = planRemoval(patch, current, numbers, edit);
    if (refusal) return refusal;
    // The entries as they were when removed, in file order.
    removed.clear();
    for (uint64_t number : std::set<uint64_t>(numbers.begin(), numbers.end())) {
      removed.push_back(current.entries[number - 1]);
    }
    return Error();
  };
  error = editPatchFile(patch, plan, waitNotice(options.quiet, patch));
  if (error) return failed(error);
  if (options.json) return printed(entriesJson(patch, "entriesRemoved", removed));
  if (options.quiet) return {};
  std::string lines;
  for (const IndexedEntry& entry : removed) lines += formatEntryLine(entry);
  return printed(lines);
}

}  // namespace drevix
