// add and add --tree: entries built from files or from whole releases and
// appended to PATCH.
#include <unistd.h>

#include <map>

#include "authoring/patchfile/entry_builder.h"
#include "authoring/patchfile/entry_cache.h"
#include "authoring/patchfile/entry_listing.h"
#include "authoring/patchfile/file_content.h"
#include "authoring/patchfile/patch_file.h"
#include "authoring/tree/release_tree.h"
#include "authoring/tree/tree_plan.h"
#include "authoring/tree/tree_shard.h"
#include "programs/tool/command_util.h"
#include "programs/tool/commands.h"
#include "programs/tool/progress_line.h"
#include "programs/tool/tool_output.h"
#include "programs/tool/tree_report.h"
#include "common/write_all.h"

namespace drevix {
namespace {

// Refusals that depend on the OLD files alone: each must be a usable old
// file, distinct from NEW and from the others. Fills in their digests,
// with the stamps the files kept while they were read, and sizes. NEW, if
// not digested yet, is digested beside the first OLD.
Error checkOldFiles(const std::vector<std::string>& olds, NewFile& newFile, std::vector<KnownDigest>& digests,
                    std::vector<uint64_t>& sizes) {
  for (const std::string& path : olds) {
    KnownDigest known;
    uint64_t size = 0;
    Error error;
    if (!newFile.digested && newFile.content.empty()) {
      FileToDigest old;
      old.path = path;
      old.unreadable = ErrorCode::kOldUnreadable;
      error = openForReading(path, old.unreadable, old.fd, size);
      if (!error) error = digestNewFile(newFile, &old);
      known.digest = old.digest;
      known.stamp = old.steady;
      size = old.size;
    } else {
      Beside beside{newFile.content.data(), newFile.content.size(), &newFile.digest};
      error = digestFileContent(path, ErrorCode::kOldUnreadable, known.digest, size, &known.stamp,
                                newFile.digested ? nullptr : &beside);
    }
    if (error) return error;
    newFile.digested = true;
    if (size == 0) return {ErrorCode::kOldUnreadable, path + " is empty; an empty file cannot be patched"};
    if (known.digest == newFile.digest) return {ErrorCode::kRefused, path + " has the same content as " + newFile.path};
    for (size_t i = 0; i < digests.size(); ++i) {
      if (digests[i].digest == known.digest) return {ErrorCode::kRefused, path + " has the same content as " + olds[i]};
    }
    digests.push_back(known);
    sizes.push_back(size);
  }
  return {};
}

// The refusal that depends on PATCH: it must not have an entry for an OLD
// yet. Checked before the build, to spare it, and again at the moment of
// writing, against PATCH as it is then.
Error checkNotInPatch(const std::vector<std::string>& olds, const std::vector<KnownDigest>& digests,
                      const PatchIndex& index) {
  for (size_t i = 0; i < olds.size(); ++i) {
    for (const IndexedEntry& entry : index.entries) {
      if (entry.header.oldDigest == digests[i].digest) {
        return {ErrorCode::kRefused,
                "entry " + std::to_string(entry.number) + " of the patch file is already made for " + olds[i]};
      }
    }
  }
  return {};
}

// What the cache did in a run: entries taken from it, and the first entry
// that could not be left in it, to warn of once.
struct CacheUse {
  bool enabled = false;
  size_t taken = 0;
  std::string failure;

  void note(const BuildResult& result) {
    if (result.fromCache) ++taken;
    if (failure.empty() && result.cacheError) failure = result.cacheError.detail();
  }
  // The warning, with the rest of the outcome.
  CommandOutcome warned(CommandOutcome outcome) const {
    if (!failure.empty()) outcome.failures.push_back("warning: " + failure + "; entries built are not all cached");
    return outcome;
  }
};

// --cache's folder, or null without it.
const std::string* cacheFolder(const CommandOptions& options) {
  auto found = options.values.find("--cache");
  return found == options.values.end() ? nullptr : &found->second;
}

// A usage error in --cache, checked before anything is read.
Error cacheUsage(const CommandOptions& options) {
  const std::string* folder = cacheFolder(options);
  if (folder && folder->empty()) return {ErrorCode::kInvalidArgument, "--cache needs a folder, not ''"};
  return {};
}

// --codec's choice, bzip2 when it is not given.
Error codecUsage(const CommandOptions& options, CodecChoice& codecs) {
  auto found = options.values.find("--codec");
  if (found == options.values.end()) return {};
  return parseCodecChoice(found->second, codecs);
}

// Opens --cache's folder when it is given.
Error openCache(const CommandOptions& options, EntryCache& cache, CacheUse& use) {
  const std::string* folder = cacheFolder(options);
  if (!folder) return {};
  use.enabled = true;
  return cache.open(*folder);
}

// Why the build of the entry for `oldPath` failed: its error, worded here
// when memory ran out too far for the build to word it.
Error buildFailure(const BuildResult& result, const std::string& oldPath) {
  if (result.error.detail().empty()) {
    return {result.error.code(), "not enough memory to build the entry for " + oldPath};
  }
  return result.error;
}

Error buildAll(const CommandOptions& options, const std::vector<std::string>& olds, const NewFile& newFile,
               const BuildCache& cache, const std::vector<KnownDigest>& knownOlds, EntrySpill& spill,
               std::vector<SpilledEntry>& entries, CacheUse& use, const CodecChoice& codecs) {
  ProgressLine progress(!options.quiet && isatty(STDERR_FILENO), olds.size(), STDERR_FILENO);
  std::vector<BuildResult> results = buildEntries(
      olds, newFile, options.jobs ? options.jobs : defaultJobs(), spill,
      [&progress](size_t build, const char* phase, double fraction) { progress.update(build, phase, fraction); },
      cache, knownOlds, codecs);
  progress.clear();
  for (size_t i = 0; i < results.size(); ++i) {
    if (results[i].error) return buildFailure(results[i], olds[i]);
    use.note(results[i]);
    entries.push_back(results[i].entry);
  }
  return {};
}

// Each entry built, by its old content.
using BuiltEntries = std::map<Digest, SpilledEntry>;

// The entries of `slice` of the plan, built or taken from the cache.
Error buildPlanned(const CommandOptions& options, const ReleasePairing& pairing, const TreePlan& plan,
                   const ShardSlice& slice, const EntryCache* cache, EntrySpill& spill, BuiltEntries& built,
                   CacheUse& use, const CodecChoice& codecs) {
  std::vector<BuildPair> pairs;
  BuildCache cached;
  cached.cache = cache;
  for (size_t i = slice.begin; i < slice.end; ++i) {
    const PlannedEntry& entry = plan.entries[i];
    const TreeMapping& first = pairing.mappings[entry.mappings.front()];
    BuildPair pair{joinPath(pairing.olds[first.release].root, first.path), joinPath(pairing.next.root, first.path),
                   entry.from.size + entry.to.size};
    // The scans digested both files: builds that find them as they were
    // then take those digests.
    if (const TreeFile* old = findTreeFile(pairing.olds[first.release], first.path)) {
      pair.knownOld = {old->digest, old->stamp};
    }
    if (const TreeFile* next = findTreeFile(pairing.next, first.path)) pair.knownNew = {next->digest, next->stamp};
    pairs.push_back(std::move(pair));
    cached.keys.push_back({entry.from.digest, entry.to.digest, entry.from.size, entry.to.size});
  }
  unsigned jobs = options.jobs ? options.jobs : defaultJobs();
  ProgressLine progress(!options.quiet && isatty(STDERR_FILENO), pairs.size(), STDERR_FILENO);
  std::vector<BuildResult> results = buildEntryPairs(
      pairs, jobs, spill,
      [&progress](size_t build, const char* phase, double fraction) { progress.update(build, phase, fraction); },
      cached, codecs);
  progress.clear();
  for (size_t i = 0; i < results.size(); ++i) {
    if (results[i].error) return buildFailure(results[i], pairs[i].oldPath);
    const PlannedEntry& planned = plan.entries[slice.begin + i];
    EntryHeader header = decodeEntryHeader(results[i].entry.header.data());
    // The folders were digested before; a file that changed since must not
    // get an entry made from its new state under the old digest's plan.
    if (header.oldDigest != planned.from.digest) {
      return {ErrorCode::kChanged, pairs[i].oldPath + " changed while the patch was made"};
    }
    if (header.newDigest != planned.to.digest) {
      return {ErrorCode::kChanged, pairs[i].newPath + " changed while the patch was made"};
    }
    use.note(results[i]);
    built.emplace(header.oldDigest, results[i].entry);
  }
  return {};
}

// Plans again against PATCH as it is now and takes the entries built for
// the shard's part of it.
Error planEdit(const std::string& patch, const ReleasePairing& pairing, const Shard& shard, const EntrySpill& spill,
               const BuiltEntries& built, const PatchIndex& current, PatchEdit& edit, TreeAddReport& report) {
  // A plan may run again when another edit changed PATCH first: it starts over.
  report.plan = planTree(pairing.mappings, contentsOf(pairing.next), current);
  ShardSlice slice = shardSlice(report.plan.entries, shard);
  report.firstAdded = slice.begin;
  report.before = current.entries;
  report.added.clear();
  edit.keep = report.plan.keep;
  uint64_t offset = kPatchFileHeaderSize;
  uint64_t number = 0;
  for (size_t i = 0; i < current.entries.size(); ++i) {
    if (!edit.keep[i]) continue;
    offset += entryLength(current.entries[i]);
    ++number;
  }
  for (size_t i = slice.begin; i < slice.end; ++i) {
    const PlannedEntry& planned = report.plan.entries[i];
    auto found = built.find(planned.from.digest);
    if (found == built.end()) {
      return {ErrorCode::kChanged, patch + " changed while the entries were built; run again"};
    }
    report.added.push_back(placedEntry(++number, offset, found->second.header, found->second.descriptor.data()));
    offset += found->second.length;
    edit.added.push_back(spill.added(found->second));
  }
  return {};
}

}  // namespace

CommandOutcome runAdd(const CommandOptions& options) {
  const std::string& patch = options.operands.front();
  std::vector<std::string> olds(options.operands.begin() + 1, options.operands.end() - 1);
  Error error = cacheUsage(options);
  if (error) return usageFailure(error.detail());
  CodecChoice codecs;
  error = codecUsage(options, codecs);
  if (error) return usageFailure(error.detail());
  PatchIndex index;
  error = readPatchForUpdate(patch, index);
  if (error) return failed(error);
  NewFile newFile;
  error = loadNewFile(options.operands.back(), newFile, kStreamedNewSize, nullptr, /*digestNow=*/false);
  if (error) return failed(error);
  std::vector<KnownDigest> digests;
  std::vector<uint64_t> sizes;
  error = checkOldFiles(olds, newFile, digests, sizes);
  if (error) return failed(error);
  error = checkNotInPatch(olds, digests, index);
  if (error) return failed(error);
  if (!newFile.digested && newFile.content.empty()) error = digestNewFile(newFile);
  if (error) return failed(error);
  if (!newFile.digested) {
    digestBuffer(newFile.content.data(), static_cast<int64_t>(newFile.content.size()), newFile.digest);
    newFile.digested = true;
  }
  EntryCache cache;
  CacheUse use;
  error = openCache(options, cache, use);
  if (error) return failed(error);
  BuildCache cached;
  if (use.enabled) {
    cached.cache = &cache;
    for (size_t i = 0; i < olds.size(); ++i) {
      cached.keys.push_back({digests[i].digest, newFile.digest, sizes[i], newFile.size});
    }
  }
  EntrySpill spill;
  error = spill.create(patch);
  if (error) return failed(error);
  std::vector<SpilledEntry> entries;
  error = buildAll(options, olds, newFile, cached, digests, spill, entries, use, codecs);
  if (error) return failed(error);
  std::vector<IndexedEntry> added;
  auto plan = [&](const PatchIndex& current, PatchEdit& edit) {
    Error refusal = checkNotInPatch(olds, digests, current);
    if (refusal) return refusal;
    uint64_t offset = kPatchFileHeaderSize;
    for (const IndexedEntry& entry : current.entries) offset += entryLength(entry);
    added.clear();
    edit.added.clear();
    for (const SpilledEntry& entry : entries) {
      added.push_back(placedEntry(current.entries.size() + added.size() + 1, offset, entry.header, entry.descriptor.data()));
      offset += entry.length;
      edit.added.push_back(spill.added(entry));
    }
    return Error();
  };
  error = editPatchFile(patch, plan, waitNotice(options.quiet, patch));
  if (error) return failed(error);
  if (options.json) {
    std::string fromCache = use.enabled ? ", \"entriesFromCache\": " + std::to_string(use.taken) : "";
    return use.warned(printed(entriesJson(patch, "entriesAdded", added, fromCache)));
  }
  if (options.quiet) return use.warned({});
  std::string lines;
  for (const IndexedEntry& entry : added) lines += formatEntryLine(entry);
  return use.warned(printed(lines));
}

namespace {

// --shard K/N: two whole decimal numbers, 1 <= K <= N <= kMaxShards.
bool parseShard(const std::string& text, Shard& shard) {
  size_t slash = text.find('/');
  if (slash == std::string::npos) return false;
  shard.index = parseCount(text.substr(0, slash), kMaxShards);
  shard.count = parseCount(text.substr(slash + 1), kMaxShards);
  return shard.index != 0 && shard.count != 0 && shard.index <= shard.count;
}

}  // namespace

CommandOutcome runAddTree(const CommandOptions& options) {
  const std::string& patch = options.operands.front();
  std::vector<std::string> oldRoots;
  std::string newRoot;
  Error error = folderOperands(options, oldRoots, newRoot);
  if (error) return usageFailure(error.detail());
  Shard shard;
  auto shardText = options.values.find("--shard");
  if (shardText != options.values.end() && !parseShard(shardText->second, shard)) {
    return usageFailure("--shard needs K/N, whole numbers with 1 <= K <= N <= " + std::to_string(kMaxShards) +
                        ", not '" + shardText->second + "'");
  }
  error = cacheUsage(options);
  if (error) return usageFailure(error.detail());
  CodecChoice codecs;
  error = codecUsage(options, codecs);
  if (error) return usageFailure(error.detail());
  EntryCache cache;
  CacheUse use;
  error = openCache(options, cache, use);
  if (error) return failed(error);
  PatchIndex index;
  error = readPatchForUpdate(patch, index);
  if (error) return failed(error);
  ReleasePairing pairing;
  error = scanReleases(oldRoots, newRoot, pairing);
  if (error) return failed(error);

  EntrySpill spill;
  error = spill.create(patch);
  if (error) return failed(error);
  BuiltEntries built;
  TreePlan plan = planTree(pairing.mappings, contentsOf(pairing.next), index);
  error = buildPlanned(options, pairing, plan, shardSlice(plan.entries, shard), use.enabled ? &cache : nullptr, spill,
                       built, use, codecs);
  if (error) return failed(error);

  TreeAddReport report;
  report.patch = patch;
  report.pairing = &pairing;
  if (shardText != options.values.end()) report.shard = shard;
  error = editPatchFile(
      patch,
      [&](const PatchIndex& current, PatchEdit& edit) {
        return planEdit(patch, pairing, shard, spill, built, current, edit, report);
      },
      waitNotice(options.quiet, patch));
  if (error) return failed(error);
  if (use.enabled) report.fromCache = use.taken;
  if (options.quiet && !options.json) {
    writeAll(STDERR_FILENO, formatTreeProblems(report));
    return use.warned({});
  }
  return use.warned(printed(options.json ? formatTreeReportJson(report) : formatTreeReport(report)));
}

}  // namespace drevix
