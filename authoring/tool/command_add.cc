// add and add --tree: entries built from files or from whole releases and
// appended to PATCH.
#include <unistd.h>

#include <map>

#include "authoring/patchfile/entry_builder.h"
#include "authoring/patchfile/entry_listing.h"
#include "authoring/patchfile/file_content.h"
#include "authoring/patchfile/patch_file.h"
#include "authoring/patchfile/release_tree.h"
#include "authoring/patchfile/tree_plan.h"
#include "authoring/tool/command_util.h"
#include "authoring/tool/commands.h"
#include "authoring/tool/progress_line.h"
#include "authoring/tool/tool_output.h"
#include "authoring/tool/tree_report.h"
#include "common/write_all.h"

namespace drevix {
namespace {

// Works from the encoded header of the built entry, so the line shows what goes into the file.
// Only the number and header are set; the other fields keep their defaults.
std::string bytesLine(const SpilledEntry& entry, uint64_t number) {
  IndexedEntry shown;
  shown.number = number;
  shown.header = decodeEntryHeader(entry.header.data());
  return formatEntryLine(shown);
}

// Refusals that depend on the OLD files alone: each must be a usable old
// file, distinct from NEW and from the others. Fills in their digests.
std::string checkOldFiles(const std::vector<std::string>& olds, const NewFile& newFile, std::vector<Digest>& digests) {
  // One digest is appended per path, so digests[i] belongs to olds[i]. That needs digests to be
  // empty at the start and holds only when the result is empty.
  for (const std::string& path : olds) {
    Digest digest;
    uint64_t size = 0;
    std::string error = digestFileContent(path, digest, size);
    if (!error.empty()) return error;
    if (size == 0) return path + " is empty; an empty file cannot be patched";
    if (digest == newFile.digest) return path + " has the same content as " + newFile.path;
    // Compares with the earlier files only, which covers each pair once: if the third file equals
    // the first, the message names olds[0].
    for (size_t i = 0; i < digests.size(); ++i) {
      if (digests[i] == digest) return path + " has the same content as " + olds[i];
    }
    digests.push_back(digest);
  }
  return {};
}

// The refusal that depends on PATCH: it must not have an entry for an OLD
// yet. Checked before the build, to spare it, and again at the moment of
// writing, against PATCH as it is then.
std::string checkNotInPatch(const std::vector<std::string>& olds, const std::vector<Digest>& digests,
                            const PatchIndex& index) {
  for (size_t i = 0; i < olds.size(); ++i) {
    for (const IndexedEntry& entry : index.entries) {
      // Only the old side is compared, so an entry that leads from this old file to some other new
      // content is a refusal too.
      if (entry.header.oldDigest == digests[i]) {
        return "entry " + std::to_string(entry.number) + " of the patch file is already made for " + olds[i];
      }
    }
  }
  return {};
}

std::string buildAll(const CommandOptions& options, const std::vector<std::string>& olds, const NewFile& newFile,
                     EntrySpill& spill, std::vector<SpilledEntry>& entries) {
  // Progress is drawn only on a terminal, so redirected error output does not fill up with it.
  ProgressLine progress(!options.quiet && isatty(STDERR_FILENO), olds.size(), STDERR_FILENO);
  std::vector<BuildResult> results = buildEntries(
      olds, newFile, options.jobs ? options.jobs : defaultJobs(), spill,
      [&progress](size_t build, const char* phase, double fraction) { progress.update(build, phase, fraction); });
  // Cleared before the results are looked at, so that an error message does not land on the
  // progress line.
  progress.clear();
  for (size_t i = 0; i < results.size(); ++i) {
    // results[i] belongs to olds[i]. The first failure ends the command, even if other entries
    // were built.
    if (results[i].failed) return "not enough memory to build the entry for " + olds[i];
    if (!results[i].error.empty()) return results[i].error;
    entries.push_back(results[i].entry);
  }
  return {};
}

using Key = std::array<uint8_t, 16>;

// Each entry built, by its old content.
using BuiltEntries = std::map<Key, SpilledEntry>;

// Keeps the order of the entries, which planEdit relies on when it reads keep[i] as the verdict on
// entry i.
std::vector<EntryDigests> digestsOf(const PatchIndex& index) {
  std::vector<EntryDigests> digests;
  for (const IndexedEntry& entry : index.entries) {
    const EntryHeader& h = entry.header;
    digests.push_back({h.oldDigest, h.newDigest, static_cast<uint64_t>(h.oldSize), static_cast<uint64_t>(h.newSize)});
  }
  return digests;
}

std::string buildPlanned(const CommandOptions& options, const ReleasePairing& pairing, const TreePlan& plan,
                         EntrySpill& spill, BuiltEntries& built) {
  std::vector<BuildPair> pairs;
  for (const PlannedEntry& entry : plan.entries) {
    // One entry can serve several mappings, and it is built from the first of them. The old path
    // lies under the root of that mapping's release and the new one under the root of the next
    // release, both with the same relative path.
    const TreeMapping& first = pairing.mappings[entry.mappings.front()];
    pairs.push_back({joinPath(pairing.olds[first.release].root, first.path), joinPath(pairing.next.root, first.path),
                     entry.from.size + entry.to.size});
  }
  unsigned jobs = options.jobs ? options.jobs : defaultJobs();
  ProgressLine progress(!options.quiet && isatty(STDERR_FILENO), pairs.size(), STDERR_FILENO);
  std::vector<BuildResult> results = buildEntryPairs(
      pairs, jobs, spill,
      [&progress](size_t build, const char* phase, double fraction) { progress.update(build, phase, fraction); });
  // As in buildAll, the line goes before any message can be returned.
  progress.clear();
  for (size_t i = 0; i < results.size(); ++i) {
    if (results[i].failed) return "not enough memory to build the entry for " + pairs[i].oldPath;
    if (!results[i].error.empty()) return results[i].error;
    // These are the digests of what the build really read, to be held against the plan, which was
    // made from the earlier scan.
    EntryHeader header = decodeEntryHeader(results[i].entry.header.data());
    // The folders were digested before; a file that changed since must not
    // get an entry made from its new state under the old digest's plan.
    if (header.oldDigest != plan.entries[i].from.digest) return pairs[i].oldPath + " changed while the patch was made";
    if (header.newDigest != plan.entries[i].to.digest) return pairs[i].newPath + " changed while the patch was made";
    // Keyed by old digest and not by position, because planEdit looks entries up for a later plan
    // that may hold fewer of them or another order.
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
  // What an earlier run of the plan collected would otherwise be listed twice.
  report.added.clear();
  edit.keep = report.plan.keep;
  // Works out where the added entries will lie: kept entries close up behind the file header and
  // new ones follow. If entries of 100, 80 and 120 bytes are there and the second is dropped, the
  // first new entry starts 220 bytes behind the header.
  uint64_t offset = kPatchFileHeaderSize;
  uint64_t number = 0;
  for (size_t i = 0; i < current.entries.size(); ++i) {
    if (!edit.keep[i]) continue;
    offset += entryLength(current.entries[i]);
    // Counts the kept entries, so with two kept the first added one gets number 3.
    ++number;
  }
  for (const PlannedEntry& planned : report.plan.entries) {
    auto found = built.find(planned.from.digest.bytes);
    // The plan now needs an entry the first plan did not, and none is built at this point. The
    // opposite case is harmless: entries that were built but are no longer planned are left out.
    if (found == built.end()) return patch + " changed while the entries were built; run again";
    IndexedEntry shown;
    shown.number = ++number;
    shown.offset = offset;
    shown.raw = found->second.header;
    shown.header = decodeEntryHeader(shown.raw.data());
    // The entry is shown as it will stand in the file once written, with its payload complete.
    shown.payloadInFile = true;
    offset += found->second.length;
    report.added.push_back(shown);
    edit.added.push_back(spill.added(found->second));
  }
  return {};
}

}  // namespace

CommandOutcome runAdd(const CommandOptions& options) {
  const std::string& patch = options.operands.front();
  // The operands are PATCH, the OLD files and NEW. Cutting off both ends needs at least two
  // operands; with exactly two the list is empty.
  std::vector<std::string> olds(options.operands.begin() + 1, options.operands.end() - 1);
  PatchIndex index;
  std::string error = readPatchForUpdate(patch, index);
  if (!error.empty()) return failed(error);
  NewFile newFile;
  error = loadNewFile(options.operands.back(), newFile);
  if (!error.empty()) return failed(error);
  std::vector<Digest> digests;
  // Must come before checkNotInPatch, which reads one digest for each old file.
  error = checkOldFiles(olds, newFile, digests);
  if (error.empty()) error = checkNotInPatch(olds, digests, index);
  if (!error.empty()) return failed(error);
  // Has to outlive editPatchFile, since the plan below passes on entries taken from it.
  EntrySpill spill;
  error = spill.create(patch);
  std::vector<SpilledEntry> entries;
  if (error.empty()) error = buildAll(options, olds, newFile, spill, entries);
  if (!error.empty()) return failed(error);
  // Set by the plan to the number of entries at the time of writing, which may differ from the
  // count in index read at the start.
  size_t before = 0;
  auto plan = [&](const PatchIndex& current, PatchEdit& edit) {
    std::string refusal = checkNotInPatch(olds, digests, current);
    if (!refusal.empty()) return refusal;
    before = current.entries.size();
    // The plan can run more than once, and each run has to hand over the entries exactly once.
    edit.added.clear();
    for (const SpilledEntry& entry : entries) edit.added.push_back(spill.added(entry));
    return std::string();
  };
  error = editPatchFile(patch, plan, waitNotice(options.quiet, patch));
  if (!error.empty()) return failed(error);
  if (options.quiet) return {};
  std::string lines;
  // New entries are numbered on from those in the file: with 5 there before, the first is 6.
  for (size_t i = 0; i < entries.size(); ++i) lines += bytesLine(entries[i], before + i + 1);
  return printed(lines);
}

CommandOutcome runAddTree(const CommandOptions& options) {
  const std::string& patch = options.operands.front();
  std::vector<std::string> oldRoots;
  std::string newRoot;
  // A wrong set of folders is a mistake in the command line, so it ends in usageFailure, unlike
  // the errors after it.
  std::string error = folderOperands(options, oldRoots, newRoot);
  if (!error.empty()) return usageFailure(error);
  PatchIndex index;
  error = readPatchForUpdate(patch, index);
  if (!error.empty()) return failed(error);
  ReleasePairing pairing;
  error = scanReleases(oldRoots, newRoot, pairing);
  if (!error.empty()) return failed(error);

  EntrySpill spill;
  error = spill.create(patch);
  BuiltEntries built;
  if (error.empty()) {
    // This plan only decides what to build. What is kept and added is settled by planEdit against
    // the patch file as it is at the edit.
    error = buildPlanned(options, pairing, planTree(pairing.mappings, contentsOf(pairing.next), digestsOf(index)),
                         spill, built);
  }
  if (!error.empty()) return failed(error);

  TreeAddReport report;
  report.patch = patch;
  // The report only points to pairing, which therefore has to live until the report is formatted.
  report.pairing = &pairing;
  error = editPatchFile(
      patch, [&](const PatchIndex& current, PatchEdit& edit) {
        return planEdit(patch, pairing, spill, built, current, edit, report);
      },
      waitNotice(options.quiet, patch));
  if (!error.empty()) return failed(error);
  // Quiet drops the report but not its problems, which go to standard error. With json the full
  // report is printed even when quiet is set.
  if (options.quiet && !options.json) {
    writeAll(STDERR_FILENO, formatTreeProblems(report));
    return {};
  }
  return printed(options.json ? formatTreeReportJson(report) : formatTreeReport(report));
}

}  // namespace drevix
