// What one patch file can do for whole release trees.
//
// DrevixApply finds an entry by the old file's digest alone, by the rule of
// format/lookup_rule.h, by which the plan is checked too. So one patch file
// holds at most one new content per old content, and an entry can make a
// file "up to date" that is not. The plan keeps the rule that for every file
// of every old release whose path the new release has, the lookup either
// leads to exactly the new release's file (a matching entry, or "up to date"
// for a file that stays as it is) or finds no entry, so that the file is
// fetched whole; never anything else. A file that already is the new
// release's file must stay as it is too, or an update run again after an
// interruption would change it: the new release counts as one more old
// release in which every file stays.
//
// Everything here works on digests and sizes only: no file is read.
#ifndef DREVIX_AUTHORING_TREE_TREE_PLAN_H_
#define DREVIX_AUTHORING_TREE_TREE_PLAN_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "digest/md5.h"
#include "format/entry_index.h"
#include "format/entry_key.h"
#include "format/lookup_rule.h"

namespace drevix {

struct Content {
  Digest digest;
  uint64_t size = 0;

  friend bool operator==(const Content& a, const Content& b) { return a.digest == b.digest; }
};

// One file of an old release whose path the new release has too.
struct TreeMapping {
  std::string path;    // relative to both folders
  size_t release = 0;  // which old release (folder), in the order given
  Content from;        // the old file's content
  Content to;          // the new release's file at the same path
};

// An entry to build: `from` into `to`, for the files listed.
struct PlannedEntry {
  Content from;
  Content to;
  std::vector<size_t> mappings;  // indexes into the mappings, in their order
};

// An old content that would have to become more than one new content (a
// file that stays as it is counts as becoming its own content, and so does
// every file of the new release), or another than the one PATCH's entry for
// it makes. No entry is made for it, and PATCH's entries for it are removed.
struct TreeConflict {
  Content from;
  std::vector<size_t> mappings;  // every file of an old release with this content
  std::vector<size_t> entries;   // PATCH's entries for it, all removed
  std::vector<size_t> newFiles;  // every file of the new release with it, by index
};

enum class LeaveOutReason {
  kEmptyOld,            // an empty file cannot be patched
  kEmptyNew,            // an empty file is never put in place
  kMakesNoEntryContent  // its new content must find no entry, and it would make that content up to date
};

// An entry that cannot be part of the patch: one that would have been built,
// or one of PATCH's, which is then removed.
struct LeftOut {
  Content from;
  Content to;
  LeaveOutReason reason = LeaveOutReason::kEmptyOld;
  std::vector<size_t> mappings;  // files with `from`, which now find no entry
  std::optional<size_t> entry;   // PATCH's entry, when it is one of those
};

struct TreePlan {
  std::vector<bool> keep;              // per existing entry of PATCH
  std::vector<PlannedEntry> entries;   // to append, in order
  std::vector<size_t> alreadyThere;    // existing entries that serve the trees as they are
  std::vector<TreeConflict> conflicts; // in the order of their first file, the new release's last
  std::vector<LeftOut> leftOut;        // in the order they were found
  size_t unchanged = 0;                // files that stay as they are
};

// Plans the entries for `mappings`, which come in a stable order (new
// release's paths sorted, then old releases in the order given), and for
// `newFiles`, the contents of every file of the new release; `existing` are
// PATCH's entries in file order.
TreePlan planTree(const std::vector<TreeMapping>& mappings, const std::vector<Content>& newFiles,
                  const std::vector<EntryKey>& existing);

// The same over PATCH's index, by the keys of its entries.
TreePlan planTree(const std::vector<TreeMapping>& mappings, const std::vector<Content>& newFiles,
                  const PatchIndex& existing);

// The entries that DrevixApply would see after the plan: the existing ones
// kept, then those to append.
std::vector<EntryKey> entriesAfter(const TreePlan& plan, const std::vector<EntryKey>& existing);

// Where a file would not end up as the new release's file.
struct RuleBreak {
  size_t mapping = 0;
  LookupAnswer answer;  // kFound with another new digest, or kUpToDate for a file that changes
};

// Checks the rule for every mapping against `entries` by digests alone.
std::vector<RuleBreak> checkTreeRule(const std::vector<TreeMapping>& mappings,
                                     const std::vector<EntryKey>& entries);

}  // namespace drevix

#endif  // DREVIX_AUTHORING_TREE_TREE_PLAN_H_
