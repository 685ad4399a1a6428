/*
 * Turns a TreeAddReport into readable text or one JSON object, without changing the report. Both
 * forms work from the same data: the plan, the entries in before and added, and report.pairing,
 * which must be set because mappings, releases and new files are held as indexes into it. Small
 * helpers format contents and release lists, and byPath merges the mappings of one path so that a
 * list shows the path once with its releases. Block and JSON builders combine these, and the
 * public functions fix the order of the sections. The conflict and left-out blocks of the text
 * form can also be had alone.
 */
#include "programs/tool/tree_report.h"

#include "authoring/patchfile/entry_listing.h"

namespace drevix {
namespace {

// Only a count of exactly 1 takes the singular, so 0 gives "0 entries".
std::string counted(size_t count, const char* one, const char* many) {
  return std::to_string(count) + " " + (count == 1 ? one : many);
}

std::string contentText(const Content& content) {
  return toHex(content.digest) + " (" + counted(content.size, "byte", "bytes") + ")";
}

// Files of the same path in several releases, one line or object each.
struct PathGroup {
  // Points into pairing.mappings, so a group is valid only while that vector lives and is not
  // reallocated.
  const TreeMapping* first;
  // Indexes into pairing.olds, in the order in which the mappings came.
  std::vector<size_t> releases;
};

// Mappings come sorted by path, then release, so files of one path are next
// to each other.
std::vector<PathGroup> byPath(const ReleasePairing& pairing, const std::vector<size_t>& mappings) {
  std::vector<PathGroup> groups;
  for (size_t m : mappings) {
    const TreeMapping& mapping = pairing.mappings[m];
    // Only the last group is compared, which is why the order matters: path a in releases 0 and 1,
    // then b in 0, gives a with {0, 1} and b with {0}. With the order a, b, a the path a would get
    // two groups.
    if (groups.empty() || groups.back().first->path != mapping.path) groups.push_back({&mapping, {}});
    groups.back().releases.push_back(mapping.release);
  }
  return groups;
}

std::string releasesText(const ReleasePairing& pairing, const std::vector<size_t>& releases) {
  std::string text;
  for (size_t r : releases) text += (text.empty() ? "" : ", ") + quotedName(pairing.olds[r].root);
  return text;
}

std::string pathLines(const ReleasePairing& pairing, const std::vector<size_t>& mappings) {
  std::string text;
  for (const PathGroup& group : byPath(pairing, mappings)) {
    text += "  " + quotedName(group.first->path) + " in " + releasesText(pairing, group.releases) + "\n";
  }
  return text;
}

// Lists every file and entry that takes part in one conflict, under a heading that counts the
// distinct new contents among them.
std::string conflictBlock(const TreeAddReport& report, const TreeConflict& conflict) {
  const ReleasePairing& pairing = *report.pairing;
  std::vector<Digest> contents;
  std::string lines;
  // Keeps each digest once, so the count in the heading is of contents and not of files: two paths
  // that become A and one that becomes B count as 2.
  auto note = [&contents](const Digest& digest) {
    for (const Digest& seen : contents) {
      if (seen == digest) return;
    }
    contents.push_back(digest);
  };
  for (const PathGroup& group : byPath(pairing, conflict.mappings)) {
    // The first mapping speaks for the whole group, so mappings of one path must agree on from and
    // to.
    const TreeMapping& m = *group.first;
    note(m.to.digest);
    lines += "  " + quotedName(m.path) + " in " + releasesText(pairing, group.releases) + ": " +
             (m.from == m.to ? "stays as it is" : "becomes " + contentText(m.to)) + "\n";
  }
  // The new release's files come after the old releases', as one more.
  for (size_t f : conflict.newFiles) {
    // These files hold the conflict's old content in the new release too, so that content counts
    // as one of the results, once however many files have it.
    note(conflict.from.digest);
    lines += "  " + pairing.next.files[f].path + " in " + pairing.next.root + ": stays as it is\n";
  }
  // Entries are indexes into report.before, but the number shown is the one stored in the entry,
  // not the index.
  for (size_t e : conflict.entries) {
    const EntryHeader& h = report.before[e].header;
    note(h.newDigest);
    lines += "  entry " + std::to_string(report.before[e].number) + " of " + quotedName(report.patch) + ": makes " +
             contentText({h.newDigest, static_cast<uint64_t>(h.newSize)}) + ", removed\n";
  }
  // The heading is put in front last, since the number of contents is known only after all three
  // loops have run.
  return "conflict: " + contentText(conflict.from) + " has " + std::to_string(contents.size()) +
         " new contents, so no entry is made for it\n" + lines;
}

const char* reasonText(LeaveOutReason reason) {
  switch (reason) {
    case LeaveOutReason::kEmptyOld:
      return "an empty file cannot be patched";
    case LeaveOutReason::kEmptyNew:
      return "an empty file is never put in place";
    case LeaveOutReason::kMakesNoEntryContent:
      // Has no fixed text because the message needs the digest of the new content; the null
      // returned below tells leftOutBlock to build it.
      break;
  }
  return nullptr;
}

// Gives the fixed words used for "reason" in the JSON form. Programs may compare them, so changing
// one changes the output format, unlike the sentences of reasonText.
const char* reasonCode(LeaveOutReason reason) {
  switch (reason) {
    case LeaveOutReason::kEmptyOld:
      return "emptyOld";
    case LeaveOutReason::kEmptyNew:
      return "emptyNew";
    case LeaveOutReason::kMakesNoEntryContent:
      break;
  }
  return "makesNoEntryContent";
}

std::string leftOutBlock(const TreeAddReport& report, const LeftOut& left) {
  std::string head = "left out: ";
  // A left-out item need not come from an existing entry; the test is for presence, so index 0
  // still counts as an entry. When there is one, the line also says that it is removed.
  if (left.entry) head += "entry " + std::to_string(report.before[*left.entry].number) + " of " + quotedName(report.patch) + ", ";
  head += contentText(left.from) + " -> " + contentText(left.to);
  if (left.entry) head += ", removed";
  const char* reason = reasonText(left.reason);
  // The null check comes before the std::string is made, since building one from a null pointer is
  // undefined.
  head += ": " + (reason ? std::string(reason)
                         : "files with " + toHex(left.to.digest) +
                               " must find no entry, and it would have them count as up to date");
  return head + "\n" + pathLines(*report.pairing, left.mappings);
}

// Shared by the full text report and formatTreeProblems, so both show the same blocks. The result
// is empty when the plan has neither conflicts nor left-out items.
std::string problemBlocks(const TreeAddReport& report) {
  std::string text;
  for (const TreeConflict& conflict : report.plan.conflicts) text += conflictBlock(report, conflict);
  for (const LeftOut& left : report.plan.leftOut) text += leftOutBlock(report, left);
  return text;
}

size_t skippedCount(const ReleasePairing& pairing) {
  size_t count = pairing.next.skipped.size();
  for (const ReleaseTree& old : pairing.olds) count += old.skipped.size();
  return count;
}

// Every folder's skipped paths, old releases first, each folder's sorted.
template <typename Fn>
void forEachSkipped(const ReleasePairing& pairing, Fn fn) {
  // The text and JSON forms both go through here, which keeps their order the same. The callback
  // gets the tree as well, because it prints that tree's root beside the path.
  for (const ReleaseTree& old : pairing.olds) {
    for (const SkippedPath& skipped : old.skipped) fn(old, skipped);
  }
  for (const SkippedPath& skipped : pairing.next.skipped) fn(pairing.next, skipped);
}

// The keep list has one flag for each entry of report.before, and false marks an entry that is
// removed.
size_t removedEntries(const TreePlan& plan) {
  size_t count = 0;
  for (bool kept : plan.keep) count += kept ? 0 : 1;
  return count;
}

std::string summaryLine(const TreeAddReport& report) {
  const TreePlan& plan = report.plan;
  const ReleasePairing& pairing = *report.pairing;
  std::string notes;
  if (report.shard) {
    // The total is that of the whole plan, while the count of added entries in the line covers
    // only report.added.
    notes = "shard " + std::to_string(report.shard->index) + "/" + std::to_string(report.shard->count) + " of " +
            std::to_string(plan.entries.size()) + " planned";
  }
  if (report.fromCache) notes += (notes.empty() ? "" : "; ") + std::to_string(*report.fromCache) + " from the cache";
  // Brackets are added only around existing notes. With shard 2 of 4, 40 planned entries and 3
  // cached, the result is " (shard 2/4 of 40 planned; 3 from the cache)"; with neither it stays
  // empty.
  if (!notes.empty()) notes = " (" + notes + ")";
  return quotedName(report.patch) + ": " + counted(report.added.size(), "entry", "entries") + " added" + notes + ", " +
         std::to_string(plan.alreadyThere.size()) + " already there, " + std::to_string(removedEntries(plan)) +
         " removed; " + counted(plan.conflicts.size(), "conflict", "conflicts") + ", " +
         std::to_string(plan.leftOut.size()) + " left out; files: " + std::to_string(plan.unchanged) +
         " unchanged, " + std::to_string(pairing.added.size()) + " new, " + std::to_string(pairing.removed.size()) +
         " removed, " + std::to_string(skippedCount(pairing)) + " skipped\n";
}

// Returns two members without braces, so that callers can place them among others inside an object
// they open and close themselves. Both names go in unescaped and must be plain text.
std::string digestJson(const char* name, const Content& content, const char* sizeName) {
  return std::string("\"") + name + "\": \"" + toHex(content.digest) + "\", \"" + sizeName +
         "\": " + std::to_string(content.size);
}

std::string releasesJson(const ReleasePairing& pairing, const std::vector<size_t>& releases) {
  std::string json = "[";
  for (size_t i = 0; i < releases.size(); ++i) json += (i ? ", " : "") + jsonString(pairing.olds[releases[i]].root);
  return json + "]";
}

// Files of one conflict can end up with different contents, so conflictsJson sets withNew to give
// each its own. The other callers leave it off; leftOutJson, for one, puts the single new content
// on the item itself.
std::string filesJson(const ReleasePairing& pairing, const std::vector<size_t>& mappings, bool withNew) {
  std::string json = "[";
  bool first = true;
  for (const PathGroup& group : byPath(pairing, mappings)) {
    json += (first ? "" : ", ") + std::string("{\"path\": ") + jsonString(group.first->path) +
            ", \"releases\": " + releasesJson(pairing, group.releases);
    if (withNew) json += ", " + digestJson("newDigest", group.first->to, "newSize");
    json += "}";
    first = false;
  }
  return json + "]";
}

// A file of the new release in a conflict, in the form of the old releases'.
std::string newFileJson(const ReleasePairing& pairing, size_t file) {
  const TreeFile& f = pairing.next.files[file];
  return "{\"path\": " + jsonString(f.path) + ", \"releases\": [" + jsonString(pairing.next.root) + "], " +
         digestJson("newDigest", {f.digest, f.size}, "newSize") + "}";
}

// Joins JSON values as the items of an array, one per line.
std::string arrayJson(const std::vector<std::string>& items) {
  if (items.empty()) return "[]";
  std::string json = "[";
  // Items go in as they are, so each must already be valid JSON. The indents fit an array that is
  // a member of the outer object: items at four spaces, the closing bracket at two.
  for (size_t i = 0; i < items.size(); ++i) json += (i ? ",\n    " : "\n    ") + items[i];
  return json + "\n  ]";
}

std::vector<std::string> addedEntriesJson(const TreeAddReport& report) {
  std::vector<std::string> items;
  for (size_t i = 0; i < report.added.size(); ++i) {
    std::string entry = formatEntryJson(report.added[i]);
    // Relies on formatEntryJson ending in the closing brace with nothing after it, not even a
    // newline; otherwise the wrong character would be cut.
    entry.pop_back();  // the closing brace: the files go inside
    // The added entries are a run of the plan's entries that starts at firstAdded: with firstAdded
    // 10, added[2] belongs to plan.entries[12]. Using i alone would attach the files of other
    // entries whenever firstAdded is not 0.
    items.push_back(entry + ", \"files\": " +
                    filesJson(*report.pairing, report.plan.entries[report.firstAdded + i].mappings, false) +
                    "}");
  }
  return items;
}

std::vector<std::string> conflictsJson(const TreeAddReport& report) {
  std::vector<std::string> items;
  for (const TreeConflict& conflict : report.plan.conflicts) {
    std::string entries = "[";
    for (size_t i = 0; i < conflict.entries.size(); ++i) {
      const IndexedEntry& entry = report.before[conflict.entries[i]];
      entries += (i ? ", " : "") + std::string("{\"index\": ") + std::to_string(entry.number) + ", " +
                 digestJson("newDigest", {entry.header.newDigest, static_cast<uint64_t>(entry.header.newSize)},
                            "newSize") +
                 "}";
    }
    std::string files = filesJson(*report.pairing, conflict.mappings, true);
    files.pop_back();  // the closing bracket: the new release's files go inside
    // A size of 1 means that only the opening bracket is left, so no comma goes before the first
    // file. Testing the size rather than a loop index also covers files already written from the
    // mappings.
    for (size_t f : conflict.newFiles) files += (files.size() > 1 ? ", " : "") + newFileJson(*report.pairing, f);
    std::string item = "{";
    item += digestJson("oldDigest", conflict.from, "oldSize");
    item += ", \"files\": ";
    item += files + "]";
    item += ", \"entries\": ";
    item += entries + "]}";
    items.push_back(std::move(item));
  }
  return items;
}

std::vector<std::string> leftOutJson(const TreeAddReport& report) {
  std::vector<std::string> items;
  for (const LeftOut& left : report.plan.leftOut) {
    // Written without quotes, so the field is a JSON number, or null when the item comes from no
    // existing entry.
    std::string entry = left.entry ? std::to_string(report.before[*left.entry].number) : "null";
    items.push_back(std::string("{") + digestJson("oldDigest", left.from, "oldSize") + ", " +
                    digestJson("newDigest", left.to, "newSize") + ", \"reason\": \"" + reasonCode(left.reason) +
                    "\", \"entry\": " + entry + ", \"files\": " + filesJson(*report.pairing, left.mappings, false) +
                    "}");
  }
  return items;
}

std::vector<std::string> pathsJson(const ReleasePairing& pairing) {
  std::vector<std::string> items;
  for (const std::string& path : pairing.added) items.push_back(jsonString(path));
  return items;
}

std::vector<std::string> removedJson(const ReleasePairing& pairing) {
  std::vector<std::string> items;
  // Each removed file already carries its own list of releases, so byPath is not needed here.
  for (const auto& removed : pairing.removed) {
    items.push_back("{\"path\": " + jsonString(removed.path) + ", \"releases\": " +
                    releasesJson(pairing, removed.releases) + "}");
  }
  return items;
}

std::vector<std::string> skippedJson(const ReleasePairing& pairing) {
  std::vector<std::string> items;
  forEachSkipped(pairing, [&items](const ReleaseTree& tree, const SkippedPath& skipped) {
    // The kind is put between quotes unescaped, so it must hold nothing that JSON needs to escape.
    items.push_back("{\"path\": " + jsonString(skipped.path) + ", \"folder\": " + jsonString(tree.root) +
                    ", \"type\": \"" + skipped.kind + "\"}");
  });
  return items;
}

}  // namespace

std::string formatTreeReport(const TreeAddReport& report) {
  const ReleasePairing& pairing = *report.pairing;
  std::string text;
  for (size_t i = 0; i < report.added.size(); ++i) {
    text += "added entry " + formatEntryLine(report.added[i]);
    // The same firstAdded offset as in addedEntriesJson links an added entry to its files.
    text += pathLines(pairing, report.plan.entries[report.firstAdded + i].mappings);
  }
  text += problemBlocks(report);
  for (const std::string& path : pairing.added) text += "new file: " + quotedName(path) + "\n";
  for (const auto& removed : pairing.removed) {
    text += "removed file: " + quotedName(removed.path) + " in " + releasesText(pairing, removed.releases) + "\n";
  }
  forEachSkipped(pairing, [&text](const ReleaseTree& tree, const SkippedPath& skipped) {
    text += "skipped: " + quotedName(skipped.path) + " in " + quotedName(tree.root) + " (" + skipped.kind + ")\n";
  });
  return text + summaryLine(report);
}

std::string formatTreeProblems(const TreeAddReport& report) { return problemBlocks(report); }

std::string formatTreeReportJson(const TreeAddReport& report) {
  const ReleasePairing& pairing = *report.pairing;
  // Entries that stay are numbered as in the new PATCH, like those added.
  std::vector<uint64_t> numberAfter(report.plan.keep.size(), 0);
  // Counts only kept entries, from 1: keep flags true, false, true give 1, 0, 2. The 0 stands for
  // a removed entry, which has no new number.
  for (size_t i = 0, kept = 0; i < numberAfter.size(); ++i) {
    if (report.plan.keep[i]) numberAfter[i] = ++kept;
  }
  std::string alreadyThere = "[";
  for (size_t i = 0; i < report.plan.alreadyThere.size(); ++i) {
    // The list holds indexes into the old entries, so they are translated to the new numbers here.
    alreadyThere += (i ? ", " : "") + std::to_string(numberAfter[report.plan.alreadyThere[i]]);
  }
  std::vector<std::string> removed;
  for (size_t i = 0; i < report.plan.keep.size(); ++i) {
    // Removed entries are formatted from report.before as they stand and are not renumbered,
    // unlike those already there.
    if (!report.plan.keep[i]) removed.push_back(formatEntryJson(report.before[i]));
  }
  std::string json = "{\"patch\": " + jsonString(report.patch);
  // Each field starts with its own comma, so it can be called only after "patch" has opened the
  // object. The value must already be JSON.
  auto field = [&json](const char* name, const std::string& value) {
    json += ",\n  \"";
    json += name;
    json += "\": ";
    json += value;
  };
  field("entriesAdded", arrayJson(addedEntriesJson(report)));
  field("entriesAlreadyThere", alreadyThere + "]");
  field("entriesRemoved", arrayJson(removed));
  field("conflicts", arrayJson(conflictsJson(report)));
  field("leftOut", arrayJson(leftOutJson(report)));
  field("added", arrayJson(pathsJson(pairing)));
  field("removed", arrayJson(removedJson(pairing)));
  field("skipped", arrayJson(skippedJson(pairing)));
  field("unchanged", std::to_string(report.plan.unchanged));
  if (report.shard) {
    // The "first" value counts from 1, so firstAdded 10 is written as 11. This field and
    // "entriesFromCache" are left out, not set to null, when the report has no such value.
    field("shard", "{\"index\": " + std::to_string(report.shard->index) + ", \"count\": " +
                       std::to_string(report.shard->count) + ", \"planned\": " +
                       std::to_string(report.plan.entries.size()) + ", \"first\": " +
                       std::to_string(report.firstAdded + 1) + "}");
  }
  if (report.fromCache) field("entriesFromCache", std::to_string(*report.fromCache));
  json += "}\n";
  return json;
}

}  // namespace drevix
