// What `add --tree` tells about a run: for people, as blocks of lines, or
// for scripts, as one JSON document.
//
// Lines (paths relative to the folders, FOLDER as given):
//   added entry N: <list line of the entry>
//     PATH in FOLDER[, FOLDER...]                 one per path it serves
//   conflict: OLD (S bytes) has K new contents, so no entry is made for it
//     PATH in FOLDER[, ...]: becomes NEW (S bytes) | stays as it is
//     PATH in NEWDIR: stays as it is               the new release's files, last
//     entry N of PATCH: makes NEW (S bytes), removed
//   left out: [entry N of PATCH, ]OLD (S bytes) -> NEW (S bytes)[, removed]: REASON
//     PATH in FOLDER[, ...]                        files that now find no entry
//   new file: PATH
//   removed file: PATH in FOLDER[, ...]
//   skipped: PATH in FOLDER (KIND)
//   PATCH: A entries added, B already there, C removed; D conflicts, E left out;
//     files: F unchanged, G new, H removed, I skipped      (one line)
// where "A entries added" reads "A entries added (shard K/N of P planned; C
// from the cache)" with --shard and --cache, each part only with its option.
#ifndef DREVIX_PROGRAMS_TOOL_TREE_REPORT_H_
#define DREVIX_PROGRAMS_TOOL_TREE_REPORT_H_

#include <optional>
#include <string>
#include <vector>

#include "authoring/patchfile/patch_file.h"
#include "authoring/tree/release_tree.h"
#include "authoring/tree/tree_plan.h"
#include "authoring/tree/tree_shard.h"
#include "common/name_text.h"

namespace drevix {

struct TreeAddReport {
  std::string patch;
  const ReleasePairing* pairing = nullptr;
  TreePlan plan;
  std::vector<IndexedEntry> before;  // PATCH's entries before the run, as they were numbered
  std::vector<IndexedEntry> added;   // the entries appended, numbered and placed as in the new PATCH
  size_t firstAdded = 0;             // the planned entry that added[0] is: a shard adds a part of the plan
  std::optional<Shard> shard;        // with --shard
  std::optional<size_t> fromCache;   // with --cache: how many of the entries added were taken from it
};

// The whole report, for standard output.
std::string formatTreeReport(const TreeAddReport& report);

// The conflict and left out blocks alone, for standard error under -q.
std::string formatTreeProblems(const TreeAddReport& report);

// The report as one JSON document, with a final newline.
std::string formatTreeReportJson(const TreeAddReport& report);

}  // namespace drevix

#endif  // DREVIX_PROGRAMS_TOOL_TREE_REPORT_H_
