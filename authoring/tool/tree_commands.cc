/*
 * Runs three commands on a patch file: adding entries for whole release folders, checking the
 * patch against such folders, and merging in other patch files. The two that change the patch do
 * the slow work first, leaving built or copied entries in an EntrySpill, and only then call
 * editPatchFile with a planning callback. That callback works from the index it is handed and
 * starts its result over, as it may run more than once. Steps that can fail return an empty string
 * or the cause, which the command turns into status 1, or 2 for wrong operands.
 */
#include "authoring/tool/tree_commands.h"

#include <unistd.h>

#include <map>
#include <thread>

#include "authoring/patchfile/entry_listing.h"
#include "authoring/patchfile/file_content.h"
#include "authoring/patchfile/patch_file.h"
#include "authoring/patchfile/release_tree.h"
#include "authoring/patchfile/tree_plan.h"
#include "authoring/patchfile/tree_verify.h"
#include "authoring/patchfile/entry_builder.h"
#include "authoring/tool/progress_line.h"
#include "authoring/tool/tool_output.h"
#include "authoring/tool/tree_report.h"
#include "common/write_all.h"

namespace drevix {
namespace {

using Key = std::array<uint8_t, 16>;

CommandOutcome failed(const std::string& cause) { return {1, cause, false}; }
CommandOutcome usage(const std::string& cause) { return {2, cause, true}; }

// A report is the command's result: one that cannot be written out fails it.
CommandOutcome printed(const std::string& report, int status = 0) {
  // A failed write replaces `status`, so the outcome is then 1 with a cause.
  std::string failure = printOut(report);
  return failure.empty() ? CommandOutcome{status, {}, false} : failed(failure);
}

std::string counted(size_t count, const char* one, const char* many) {
  return std::to_string(count) + " " + (count == 1 ? one : many);
}

// Keeps the order of index.entries: planEdit reads the plan's keep flags by the same positions.
std::vector<EntryDigests> digestsOf(const PatchIndex& index) {
  std::vector<EntryDigests> digests;
  for (const IndexedEntry& entry : index.entries) {
    const EntryHeader& h = entry.header;
    digests.push_back({h.oldDigest, h.newDigest, static_cast<uint64_t>(h.oldSize), static_cast<uint64_t>(h.newSize)});
  }
  return digests;
}

// Header and payload together, which is how far each entry moves the offset of the next.
uint64_t entryLength(const IndexedEntry& entry) {
  return kEntryHeaderSize + static_cast<uint64_t>(entry.header.payloadLength);
}

// The OLDDIR... NEWDIR operands after PATCH; each must be a folder.
std::string folderOperands(const TreeCommandOptions& options, std::vector<std::string>& olds, std::string& next) {
  // PATCH A B NEW gives olds {A, B} and next NEW. There must be at least two operands, or this
  // range would run backwards.
  olds.assign(options.operands.begin() + 1, options.operands.end() - 1);
  next = options.operands.back();
  for (size_t i = 1; i < options.operands.size(); ++i) {
    if (!isFolder(options.operands[i])) return options.operands[i] + " is not a folder";
  }
  return {};
}

// ---- add --tree

// Each entry built, by its old content.
using BuiltEntries = std::map<Key, SpilledEntry>;

std::string buildPlanned(const TreeCommandOptions& options, const ReleasePairing& pairing, const TreePlan& plan,
                         EntrySpill& spill, BuiltEntries& built) {
  std::vector<BuildPair> pairs;
  for (const PlannedEntry& entry : plan.entries) {
    // A planned entry can stand for several mappings; it is built once, from the files of the
    // first.
    const TreeMapping& first = pairing.mappings[entry.mappings.front()];
    pairs.push_back({joinPath(pairing.olds[first.release].root, first.path), joinPath(pairing.next.root, first.path),
                     entry.from.size + entry.to.size});
  }
  // hardware_concurrency may return 0 when it cannot tell, so at least one job is asked for.
  unsigned jobs = options.jobs ? options.jobs : std::max(1u, std::thread::hardware_concurrency());
  ProgressLine progress(!options.quiet && isatty(STDERR_FILENO), pairs.size(), STDERR_FILENO);
  std::vector<BuildResult> results = buildEntryPairs(
      pairs, jobs, spill,
      [&progress](size_t build, const char* phase, double fraction) { progress.update(build, phase, fraction); });
  progress.clear();
  // results[i], pairs[i] and plan.entries[i] belong together. A build that failed has no header to
  // decode, so both failure checks come first.
  for (size_t i = 0; i < results.size(); ++i) {
    if (results[i].failed) return "not enough memory to build the entry for " + pairs[i].oldPath;
    if (!results[i].error.empty()) return results[i].error;
    EntryHeader header = decodeEntryHeader(results[i].entry.header.data());
    // The folders were digested before; a file that changed since must not
    // get an entry made from its new state under the old digest's plan.
    if (header.oldDigest != plan.entries[i].from.digest) return pairs[i].oldPath + " changed while the patch was made";
    if (header.newDigest != plan.entries[i].to.digest) return pairs[i].newPath + " changed while the patch was made";
    // Keyed by old digest, which is how planEdit finds the entry again after planning afresh.
    built.emplace(header.oldDigest.bytes, results[i].entry);
  }
  return {};
}

// Plans again against PATCH as it is now and takes the entries built for it.
std::string planEdit(const std::string& patch, const ReleasePairing& pairing, const EntrySpill& spill,
                     const BuiltEntries& built, const PatchIndex& current, PatchEdit& edit, TreeAddReport& report) {
  // A plan may run again when another edit changed PATCH first: it starts over.
  report.plan = planTree(pairing.mappings, contentsOf(pairing.next), digestsOf(current));
  report.before = current.entries;
  report.added.clear();
  edit.keep = report.plan.keep;
  // Offsets and numbers are worked out as the edited file will have them: kept entries close up in
  // their order and new ones follow. With three entries and the second dropped, `number` reaches 2
  // in this loop and the first added entry gets 3.
  uint64_t offset = kPatchFileHeaderSize;
  uint64_t number = 0;
  for (size_t i = 0; i < current.entries.size(); ++i) {
    if (!edit.keep[i]) continue;
    offset += entryLength(current.entries[i]);
    ++number;
  }
  for (const PlannedEntry& planned : report.plan.entries) {
    auto found = built.find(planned.from.digest.bytes);
    // The fresh plan asks for an old content that nothing was built for, so the edit is given up
    // rather than made without that entry.
    if (found == built.end()) return patch + " changed while the entries were built; run again";
    IndexedEntry shown;
    shown.number = ++number;
    shown.offset = offset;
    shown.raw = found->second.header;
    shown.header = decodeEntryHeader(shown.raw.data());
    shown.payloadInFile = true;
    offset += found->second.length;
    report.added.push_back(shown);
    edit.added.push_back(spill.added(found->second));
  }
  return {};
}

// ---- merge

struct SourceEntry {
  // Points into the `sources` vector of runMerge, which must stay alive and unchanged as long as
  // the entries are used.
  const std::string* source;
  uint64_t number;
  EntryHeader header;
  SpilledEntry copy;
};

// Copies the entries of `source` into the spill, so that the sources are
// read once, now, and none of them is held in memory.
std::string readSourceEntries(const std::string& source, EntrySpill& spill, std::vector<SourceEntry>& entries) {
  UniqueFd fd;
  uint64_t size = 0;
  std::string error = openForReading(source, fd, size);
  if (!error.empty()) return error;
  PatchIndex index;
  error = readPatchIndex(fd.get(), size, index);
  if (!error.empty()) return source + ": " + error;
  // One fault turns the whole source away, even if other entries in it could be read; the message
  // names just the first.
  if (!index.faults.empty()) return source + " is damaged: " + describeFault(index.faults.front());
  for (const IndexedEntry& entry : index.entries) {
    SourceEntry read{&source, entry.number, entry.header, {}};
    error = spill.copy(fd.get(), source, entry.offset, entryLength(entry), read.copy);
    if (!error.empty()) return error;
    // Appended in the order of the sources and of the entries within each; planMerge lets the
    // earlier of two equal entries win.
    entries.push_back(read);
  }
  return {};
}

// Where an old content's entry comes from, to name it in a conflict.
struct KnownEntry {
  Digest newDigest;
  std::string name;  // "entry N of FILE"
};

std::string entryName(uint64_t number, const std::string& file) {
  return "entry " + std::to_string(number) + " of " + file;
}

struct MergeResult {
  std::vector<IndexedEntry> added;
  size_t skipped = 0;
};

// Checks each source entry against the old contents already known, from PATCH first and then from
// the source entries accepted so far. If PATCH turns A into B, a source entry from A to B is
// skipped, while one from A to C ends the merge with an error naming both. Two sources are held to
// the same rule between themselves.
std::string planMerge(const std::string& patch, const EntrySpill& spill, const std::vector<SourceEntry>& entries,
                      const PatchIndex& current, PatchEdit& edit, MergeResult& result) {
  result = MergeResult{};  // a plan may run again when another edit changed PATCH first
  std::map<Key, KnownEntry> known;  // the entry DrevixApply takes for each old content
  uint64_t offset = kPatchFileHeaderSize;
  for (const IndexedEntry& entry : current.entries) {
    // emplace leaves an existing key alone, so if PATCH has two entries for one old content the
    // first one counts, yet both add to the offset.
    known.emplace(entry.header.oldDigest.bytes, KnownEntry{entry.header.newDigest, entryName(entry.number, patch)});
    offset += entryLength(entry);
  }
  // Numbering goes on from the entries of PATCH: after 4 of them, the first one added is 5. A
  // skipped entry uses up no number.
  uint64_t number = current.entries.size();
  for (const SourceEntry& entry : entries) {
    std::string name = entryName(entry.number, *entry.source);
    auto [it, inserted] = known.emplace(entry.header.oldDigest.bytes, KnownEntry{entry.header.newDigest, name});
    if (!inserted) {
      if (it->second.newDigest == entry.header.newDigest) {
        ++result.skipped;
        continue;
      }
      return name + " turns " + toHex(entry.header.oldDigest) + " into " + toHex(entry.header.newDigest) + ", but " +
             it->second.name + " turns it into " + toHex(it->second.newDigest) + "; nothing was merged";
    }
    IndexedEntry shown;
    shown.number = ++number;
    shown.offset = offset;
    shown.header = entry.header;
    shown.payloadInFile = true;
    offset += entry.copy.length;
    result.added.push_back(shown);
    edit.added.push_back(spill.added(entry.copy));
  }
  return {};
}

}  // namespace

CommandOutcome runAddTree(const TreeCommandOptions& options) {
  const std::string& patch = options.operands.front();
  std::vector<std::string> oldRoots;
  std::string newRoot;
  std::string error = folderOperands(options, oldRoots, newRoot);
  if (!error.empty()) return usage(error);
  PatchIndex index;
  // This index only decides what to build. planEdit plans again from the one editPatchFile hands
  // it, since PATCH may change while the builds run.
  error = readPatchForUpdate(patch, index);
  if (!error.empty()) return failed(error);
  ReleasePairing pairing;
  error = scanReleases(oldRoots, newRoot, pairing);
  if (!error.empty()) return failed(error);

  EntrySpill spill;
  error = spill.create(patch);
  BuiltEntries built;
  if (error.empty()) {
    error = buildPlanned(options, pairing, planTree(pairing.mappings, contentsOf(pairing.next), digestsOf(index)),
                         spill, built);
  }
  if (!error.empty()) return failed(error);

  TreeAddReport report;
  report.patch = patch;
  // The report points at the local pairing, so it has to be formatted before this function
  // returns.
  report.pairing = &pairing;
  error = editPatchFile(
      patch, [&](const PatchIndex& current, PatchEdit& edit) {
        return planEdit(patch, pairing, spill, built, current, edit, report);
      },
      waitNotice(options.quiet, patch));
  if (!error.empty()) return failed(error);
  // A JSON report is printed even under quiet. Quiet alone leaves just the problems, on standard
  // error, and failing to write them does not change the outcome.
  if (options.quiet && !options.json) {
    writeAll(STDERR_FILENO, formatTreeProblems(report));
    return {};
  }
  return printed(options.json ? formatTreeReportJson(report) : formatTreeReport(report));
}

CommandOutcome runVerifyTree(const TreeCommandOptions& options) {
  const std::string& patch = options.operands.front();
  std::vector<std::string> oldRoots;
  std::string newRoot;
  std::string error = folderOperands(options, oldRoots, newRoot);
  if (!error.empty()) return usage(error);
  ReleasePairing pairing;
  error = scanReleases(oldRoots, newRoot, pairing);
  if (!error.empty()) return failed(error);
  TreeVerifyReport report;
  error = verifyTreePatch(patch, pairing, report);
  if (!error.empty()) return failed(error);
  // Quiet drops the text but keeps the verdict: one fault is enough for status 1 either way.
  if (!options.quiet) {
    std::string out;
    for (const std::string& fault : report.faults) out += fault + "\n";
    out += quotedName(patch) + ": " + counted(report.files, "file", "files") + " of " +
           counted(oldRoots.size(), "release", "releases") + ", " + std::to_string(report.patched) + " patched, " +
           std::to_string(report.upToDate) + " up to date, " + std::to_string(report.noEntry) + " with no entry, " +
           (report.faults.empty() ? "no faults" : counted(report.faults.size(), "fault", "faults")) + "\n";
    return printed(out, report.faults.empty() ? 0 : 1);
  }
  return {report.faults.empty() ? 0 : 1, {}, false};
}

CommandOutcome runMerge(const TreeCommandOptions& options) {
  const std::string& patch = options.operands.front();
  std::vector<std::string> sources(options.operands.begin() + 1, options.operands.end());
  EntrySpill spill;
  std::string error = spill.create(patch);
  if (!error.empty()) return failed(error);
  std::vector<SourceEntry> entries;
  // Every source is read before the edit starts, so one that is unreadable or damaged ends the
  // command before PATCH is edited.
  for (const std::string& source : sources) {
    error = readSourceEntries(source, spill, entries);
    if (!error.empty()) return failed(error);
  }
  MergeResult result;
  error = editPatchFile(
      patch,
      [&](const PatchIndex& current, PatchEdit& edit) { return planMerge(patch, spill, entries, current, edit, result); },
      waitNotice(options.quiet, patch));
  if (!error.empty()) return failed(error);
  if (!options.quiet) {
    std::string out;
    for (const IndexedEntry& entry : result.added) out += formatEntryLine(entry);
    out += quotedName(patch) + ": " + counted(result.added.size(), "entry", "entries") + " added from " +
           counted(sources.size(), "file", "files") + ", " + std::to_string(result.skipped) + " already there\n";
    return printed(out);
  }
  return {};
}

}  // namespace drevix
