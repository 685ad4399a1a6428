#include "authoring/tool/entry_builder.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <thread>

#include "applier/format.h"
#include "authoring/patchfile/entry_writer.h"
#include "authoring/patchfile/file_content.h"

namespace drevix {
namespace {

// Entries hold signed 64-bit sizes; no file that fits in memory comes near.
bool fitsEntry(size_t size) { return static_cast<uint64_t>(size) <= static_cast<uint64_t>(INT64_MAX); }

std::string buildChecked(const std::string& oldName, const std::vector<uint8_t>& oldContent, const NewFile& newFile,
                         const ProgressFn& progress, std::vector<uint8_t>& entry) {
  EntryIdentity identity;
  digestBuffer(oldContent.data(), static_cast<int64_t>(oldContent.size()), identity.oldDigest);
  identity.newDigest = newFile.digest;
  if (identity.oldDigest == identity.newDigest) return oldName + " has the same content as " + newFile.path;
  identity.oldSize = static_cast<int64_t>(oldContent.size());
  identity.newSize = static_cast<int64_t>(newFile.content.size());
  identity.newTime = newFile.newTime;

  Delta delta;
  std::string error =
      computeDelta(oldContent.data(), oldContent.size(), newFile.content.data(), newFile.content.size(), delta, progress);
  if (!error.empty()) return oldName + ": " + error;
  if (progress) progress("compressing", 0.0);
  error = writeEntry(identity, delta, entry);
  if (progress) progress("compressing", 1.0);
  if (!error.empty()) return oldName + ": " + error;
  return {};
}

}  // namespace

std::string loadNewFile(const std::string& path, NewFile& newFile) {
  newFile.path = path;
  struct stat status;
  std::string error = readFileContent(path, newFile.content, status);
  if (!error.empty()) return error;
  if (newFile.content.empty()) return path + " is empty; an empty file is never put in place";
  if (!fitsEntry(newFile.content.size())) return path + " is too large";
  digestBuffer(newFile.content.data(), static_cast<int64_t>(newFile.content.size()), newFile.digest);
  // The time of the file that was read, not of whatever has the name now.
  newFile.newTime = fileTimeFromUnixSeconds(static_cast<int64_t>(status.st_mtime));
  return {};
}

std::string buildEntry(const std::string& oldName, const std::vector<uint8_t>& oldContent, const NewFile& newFile,
                       const ProgressFn& progress, std::vector<uint8_t>& entry) {
  if (oldContent.empty()) return oldName + " is empty; an empty file cannot be patched";
  if (!fitsEntry(oldContent.size())) return oldName + " is too large";
  try {
    return buildChecked(oldName, oldContent, newFile, progress, entry);
  } catch (const std::bad_alloc&) {
    return "not enough memory to build the entry for " + oldName;
  } catch (const std::length_error&) {
    return "not enough memory to build the entry for " + oldName;
  }
}

std::string buildEntryFromFile(const std::string& oldPath, const NewFile& newFile, const ProgressFn& progress,
                               std::vector<uint8_t>& entry) {
  std::vector<uint8_t> oldContent;
  std::string error = readFileContent(oldPath, oldContent);
  if (!error.empty()) return error;
  return buildEntry(oldPath, oldContent, newFile, progress, entry);
}

namespace {

// The streams are compressed into room for their worst case; entries kept
// until all are built should hold only their own bytes.
void keepOnlyWhatIsUsed(std::vector<uint8_t>& entry) { entry.shrink_to_fit(); }

// Runs build(i, report) for every i below `count` on up to `jobs` threads,
// taking them in the order of `order` (all in turn when it is empty). A
// build that throws is marked failed in `results`.
void runBuilds(size_t count, unsigned jobs, const std::vector<size_t>& order, const BuildProgressFn& progress,
               const std::function<void(size_t, const ProgressFn&)>& build, std::vector<BuildResult>& results) {
  std::atomic<size_t> next{0};
  // Nothing may escape a worker: an exception leaving a thread ends the
  // process. The message is made later, as making it may need memory too.
  auto work = [&]() noexcept {
    for (size_t n; (n = next.fetch_add(1)) < count;) {
      size_t i = order.empty() ? n : order[n];
      try {
        ProgressFn report;
        if (progress) report = [&progress, i](const char* phase, double fraction) { progress(i, phase, fraction); };
        build(i, report);
      } catch (...) {
        results[i].failed = true;
      }
    }
  };
  size_t threads = std::clamp<size_t>(jobs, 1, std::max<size_t>(count, 1));
  std::vector<std::thread> pool;
  try {
    for (size_t t = 1; t < threads; ++t) pool.emplace_back(work);
  } catch (...) {
    // Fewer threads than asked for only makes the run slower.
  }
  work();  // the calling thread is one of the workers
  for (std::thread& thread : pool) thread.join();
}

}  // namespace

std::vector<BuildResult> buildEntries(const std::vector<std::string>& oldPaths, const NewFile& newFile, unsigned jobs,
                                      const BuildProgressFn& progress) {
  std::vector<BuildResult> results(oldPaths.size());
  runBuilds(
      oldPaths.size(), jobs, {}, progress,
      [&](size_t i, const ProgressFn& report) {
        results[i].error = buildEntryFromFile(oldPaths[i], newFile, report, results[i].entry);
        keepOnlyWhatIsUsed(results[i].entry);
      },
      results);
  return results;
}

std::vector<BuildResult> buildEntryPairs(const std::vector<BuildPair>& pairs, unsigned jobs,
                                         const BuildProgressFn& progress) {
  std::vector<BuildResult> results(pairs.size());
  // Largest first: a large build started last would leave the other
  // threads idle at the end.
  std::vector<size_t> order(pairs.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return pairs[a].weight > pairs[b].weight; });
  runBuilds(
      pairs.size(), jobs, order, progress,
      [&](size_t i, const ProgressFn& report) {
        NewFile newFile;
        results[i].error = loadNewFile(pairs[i].newPath, newFile);
        if (results[i].error.empty()) {
          results[i].error = buildEntryFromFile(pairs[i].oldPath, newFile, report, results[i].entry);
          keepOnlyWhatIsUsed(results[i].entry);
        }
      },
      results);
  return results;
}

}  // namespace drevix
