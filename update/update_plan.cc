#include "update/update_plan.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <unordered_set>
#include <utility>

#include "release/folder_marker.h"
#include "release/folder_scan.h"

namespace drevix {
namespace {

// Sizes come from the manifest, each below 2^63: totals stop at the top
// rather than wrap.
void addSize(uint64_t& total, uint64_t size) {
  if (__builtin_add_overflow(total, size, &total)) total = UINT64_MAX;
}

bool sameEntry(const ManifestEntry& wanted, const ManifestEntry& found) {
  if (wanted.type != found.type) return false;
  switch (wanted.type) {
    case EntryType::kLink: return wanted.link == found.link;
    case EntryType::kFile:
      return wanted.mode == found.mode && wanted.size == found.size && wanted.sha256 == found.sha256;
    default: return wanted.mode == found.mode;
  }
}

// The first patch file holding an entry made for the installed file.
Error entryFor(const std::string& installedFile, const std::vector<EntryFinder>& patchFiles, PlannedPath& path) {
  for (size_t i = 0; i < patchFiles.size(); ++i) {
    EntryMatch match;
    if (Error error = patchFiles[i].find(installedFile, match)) return error;
    if (match.kind != MatchKind::kFound) continue;
    path.step = PlanStep::kRebuild;
    path.patch = i;
    path.match = match;
    return {};
  }
  return {};
}

}  // namespace

bool UpdatePlan::upToDate() const {
  return removed.empty() && std::all_of(paths.begin(), paths.end(), [](const PlannedPath& p) { return p.same; });
}

Error scanInstalled(const std::string& folder, const Manifest& manifest, std::vector<ManifestEntry>& installed,
                    const ScanShortcuts& shortcuts) {
  installed.clear();
  struct stat status;
  if (lstat(folder.c_str(), &status) != 0 && errno == ENOENT) return {};
  std::unordered_set<uint64_t> sizes;
  for (const ManifestEntry& entry : manifest.entries) {
    if (entry.type == EntryType::kFile) sizes.insert(entry.size);
  }
  ScanShortcuts wanted = shortcuts;
  wanted.settled = [&](const std::string& path, const struct stat& found, ManifestEntry& entry) {
    // A bundle is chosen by the digest of the whole listing: then every file counts.
    return (sizes.count(entry.size) == 0 && manifest.bundles.empty()) ||
           (shortcuts.settled && shortcuts.settled(path, found, entry));
  };
  std::string mounted;
  wanted.mounted = [&](const std::string& path) {
    if (mounted.empty()) mounted = path;
    if (shortcuts.mounted) shortcuts.mounted(path);
  };
  Error error = scanFolder(folder, installed, wanted);
  if (error) return {ErrorCode::kOldUnreadable, error.detail()};
  // The exchange would take the mount away with the old tree, and what is
  // mounted there is not the release's to replace.
  if (!mounted.empty()) {
    installed.clear();
    return {ErrorCode::kFolderRefused, folder + "/" + mounted + " is a mount point: " + folder +
                                           " cannot be exchanged with a new tree in one step while it holds one"};
  }
  // The update's own marker is none of the release's: never removed, kept
  // or rebuilt from.
  installed.erase(std::remove_if(installed.begin(), installed.end(),
                                 [](const ManifestEntry& entry) { return isFolderMarker(entry.path); }),
                  installed.end());
  return {};
}

Error planUpdate(const std::string& folder, const Manifest& manifest, const std::vector<std::string>& patchFiles,
                 UpdatePlan& plan) {
  std::vector<ManifestEntry> installed;
  if (Error error = scanInstalled(folder, manifest, installed)) return error;
  return planUpdate(folder, installed, manifest, patchFiles, plan);
}

Error planUpdate(const std::string& folder, const std::vector<ManifestEntry>& installed, const Manifest& manifest,
                 const std::vector<std::string>& patchFiles, UpdatePlan& plan) {
  plan = UpdatePlan{};
  // Each patch file's headers are read once for all the files looked up.
  std::vector<EntryFinder> finders(patchFiles.size());
  for (size_t i = 0; i < patchFiles.size(); ++i) {
    if (Error error = EntryFinder::open(patchFiles[i], finders[i])) return error;
  }
  std::map<std::string, const ManifestEntry*> byPath;
  // Unchanged content is taken from wherever the folder holds it: a file
  // that moved is not fetched again.
  std::map<std::pair<uint64_t, Sha256>, const ManifestEntry*> byContent;
  for (const ManifestEntry& entry : installed) {
    byPath.emplace(entry.path, &entry);
    if (entry.type == EntryType::kFile) byContent.emplace(std::make_pair(entry.size, entry.sha256), &entry);
  }

  for (size_t i = 0; i < manifest.entries.size(); ++i) {
    const ManifestEntry& wanted = manifest.entries[i];
    PlannedPath path;
    path.entry = i;
    auto there = byPath.find(wanted.path);
    const ManifestEntry* found = there == byPath.end() ? nullptr : there->second;
    if (found) byPath.erase(there);
    path.same = found && sameEntry(wanted, *found);
    if (wanted.type == EntryType::kFolder || wanted.type == EntryType::kLink) {
      path.step = wanted.type == EntryType::kFolder ? PlanStep::kFolder : PlanStep::kLink;
    } else {
      addSize(plan.releaseBytes, wanted.size);
      auto content = byContent.find(std::make_pair(wanted.size, wanted.sha256));
      if (found && found->type == EntryType::kFile && found->size == wanted.size && found->sha256 == wanted.sha256) {
        path.step = PlanStep::kKeep;
        path.source = wanted.path;
      } else if (content != byContent.end()) {
        path.step = PlanStep::kKeep;
        path.source = content->second->path;
      } else if (found && found->type == EntryType::kFile) {
        if (Error error = entryFor(folder + "/" + wanted.path, finders, path)) return error;
        if (path.step == PlanStep::kRebuild) path.source = wanted.path;
      }
      if (path.step == PlanStep::kRebuild) addSize(plan.rebuiltBytes, wanted.size);
      if (path.step == PlanStep::kFetch) addSize(plan.fetchedBytes, wanted.size);
    }
    plan.paths.push_back(std::move(path));
  }
  for (const ManifestEntry& entry : installed) {
    if (byPath.count(entry.path) != 0) plan.removed.push_back(entry.path);
  }
  return {};
}

}  // namespace drevix
