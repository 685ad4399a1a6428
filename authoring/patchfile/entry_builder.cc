#include "authoring/patchfile/entry_builder.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <exception>

#include "authoring/delta/stream_delta.h"
#include "authoring/patchfile/entry_writer.h"
#include "authoring/patchfile/file_content.h"
#include "common/workers.h"
#include "format/format.h"

namespace drevix {
namespace {

// Entries hold signed 64-bit sizes; no file that fits in memory comes near.
bool fitsEntry(size_t size) { return static_cast<uint64_t>(size) <= static_cast<uint64_t>(INT64_MAX); }

// A failure of the matcher or the writer, naming the old content.
Error failureFor(const std::string& oldName, const Error& cause) {
  return {cause.code(), oldName + ": " + cause.detail()};
}

Error sameContent(const std::string& oldName, const std::string& newName) {
  return {ErrorCode::kRefused, oldName + " has the same content as " + newName};
}

Error newChanged(const NewFile& newFile) {
  return {ErrorCode::kChanged, newFile.path + " changed while the entries were built"};
}

Error emptyOld(const std::string& oldName) {
  return {ErrorCode::kOldUnreadable, oldName + " is empty; an empty file cannot be patched"};
}

Error buildChecked(const std::string& oldName, const std::vector<uint8_t>& oldContent, const NewFile& newFile,
                   const ProgressFn& progress, std::vector<uint8_t>& entry, const Digest* oldDigest,
                   const CodecChoice& codecs) {
  EntryIdentity identity;
  if (oldDigest) {
    identity.oldDigest = *oldDigest;
  } else {
    digestBuffer(oldContent.data(), static_cast<int64_t>(oldContent.size()), identity.oldDigest);
  }
  identity.newDigest = newFile.digest;
  if (identity.oldDigest == identity.newDigest) return sameContent(oldName, newFile.path);
  identity.oldSize = static_cast<int64_t>(oldContent.size());
  identity.newSize = static_cast<int64_t>(newFile.content.size());
  identity.newTime = newFile.newTime;

  ContentPair pair{oldContent.data(), static_cast<int64_t>(oldContent.size()), newFile.content.data(),
                   static_cast<int64_t>(newFile.content.size())};
  std::vector<Run> path;
  CompressedStreams streams;
  Error error = computeDeltaPath(pair, path, progress, &streams);
  if (error) return failureFor(oldName, error);
  if (progress) progress("compressing", 0.0);
  error = writeEntry(identity, pair, path, entry, &streams, codecs);
  if (progress) progress("compressing", 1.0);
  if (error) return failureFor(oldName, error);
  return {};
}

// A reader of a file that digests the bytes it serves while they come in
// order from the start, as the first pass over each content does; unless
// told not to, when the digest is known already. A failed read is of kind
// `unreadable`.
class DigestingReader {
 public:
  DigestingReader(int fd, const std::string& path, ErrorCode unreadable, bool digesting)
      : fd_(fd), path_(path), unreadable_(unreadable), digesting_(digesting) {}

  Error read(uint64_t offset, uint8_t* out, size_t size) {
    if (Error error = readAt(fd_, offset, out, size, unreadable_, "cannot read " + path_ + ": ")) return error;
    if (digesting_ && offset == digested_) {
      md5_.update(out, size);
      digested_ += size;
    }
    return {};
  }

  // The digest, when every byte up to `size` was digested.
  bool digest(uint64_t size, Digest& digest) {
    if (digested_ != size) return false;
    digest = md5_.finish();
    return true;
  }

 private:
  int fd_;
  const std::string& path_;
  ErrorCode unreadable_;
  bool digesting_;
  Md5 md5_;
  uint64_t digested_ = 0;
};

// Part of what the old content must share with the new one for a streamed
// delta to be kept; past it the matcher does far better.
constexpr uint64_t kStreamedOpenShare = 256;

// The entry for a streamed new file, made with a streamed delta; `close`
// false (and no error) when the pair is too far apart for one.
Error buildStreamedEntry(const std::string& oldPath, const NewFile& newFile, const ProgressFn& progress,
                         std::vector<uint8_t>& entry, bool& close, const KnownDigest* knownOld,
                         const CodecChoice& codecs) {
  close = false;
  UniqueFd oldFd;
  UniqueFd newFd;
  struct stat oldBefore;
  struct stat newBefore;
  Error error = openForReading(oldPath, ErrorCode::kOldUnreadable, oldFd, oldBefore);
  if (!error) error = openForReading(newFile.path, ErrorCode::kNewUnreadable, newFd, newBefore);
  if (error) return error;
  if (oldBefore.st_size == 0) return emptyOld(oldPath);
  // The new file was digested when it was loaded; reading it again is
  // sound only while it is that same file, unchanged.
  if (stampOf(newBefore) != newFile.stamp) return newChanged(newFile);
  bool oldKnown = knownOld && knownOld->holdsFor(stampOf(oldBefore));
  DigestingReader oldReader(oldFd.get(), oldPath, ErrorCode::kOldUnreadable, !oldKnown);
  DigestingReader newReader(newFd.get(), newFile.path, ErrorCode::kNewUnreadable, false);
  auto readNew = [&](uint64_t offset, uint8_t* out, size_t size) { return newReader.read(offset, out, size); };
  StreamedContent oldContent{oldBefore.st_size, [&](uint64_t offset, uint8_t* out, size_t size) {
                               return oldReader.read(offset, out, size);
                             }};
  StreamedContent newContent{newBefore.st_size, readNew};
  StreamedDelta delta;
  error = streamDelta(oldContent, newContent, static_cast<int64_t>(newFile.size / kStreamedOpenShare), delta, close,
                      progress);
  if (error || !close) return error;

  EntryIdentity identity;
  struct stat oldAfter;
  struct stat newAfter;
  // The old file is read twice, the second time wherever matches led: had
  // it changed in between, the entry would not rebuild the new file.
  if (oldKnown) identity.oldDigest = knownOld->digest;
  bool digested = oldKnown || oldReader.digest(static_cast<uint64_t>(oldBefore.st_size), identity.oldDigest);
  if (!digested || fstat(oldFd.get(), &oldAfter) != 0 || stampOf(oldBefore) != stampOf(oldAfter)) {
    return {ErrorCode::kChanged, oldPath + " changed while its entry was built"};
  }
  if (fstat(newFd.get(), &newAfter) != 0 || stampOf(newAfter) != newFile.stamp) return newChanged(newFile);
  if (identity.oldDigest == newFile.digest) return sameContent(oldPath, newFile.path);
  identity.newDigest = newFile.digest;
  identity.oldSize = oldBefore.st_size;
  identity.newSize = static_cast<int64_t>(newFile.size);
  identity.newTime = newFile.newTime;
  if (progress) progress("compressing", 0.0);
  error = writeEntry(identity, delta, entry, codecs);
  if (progress) progress("compressing", 1.0);
  if (error) return failureFor(oldPath, error);
  return {};
}

Error noMemoryToBuild(const std::string& oldName) {
  return {ErrorCode::kNoMemory, "not enough memory to build the entry for " + oldName};
}

}  // namespace

Error loadNewFile(const std::string& path, NewFile& newFile, uint64_t streamedFrom, const KnownDigest* known,
                  bool digestNow) {
  newFile.path = path;
  newFile.digested = true;
  struct stat status;
  UniqueFd fd;
  Error error = openForReading(path, ErrorCode::kNewUnreadable, fd, status);
  if (error) return error;
  if (static_cast<uint64_t>(status.st_size) >= streamedFrom) {
    if (digestNow) {
      error = digestOpenFile(std::move(fd), path, ErrorCode::kNewUnreadable, newFile.digest, newFile.size,
                             &newFile.digestedAs);
    } else {
      newFile.size = static_cast<uint64_t>(status.st_size);
      newFile.digested = false;
    }
  } else {
    fd.reset();
    FileStamp steady;
    error = readFileContent(path, ErrorCode::kNewUnreadable, newFile.content, status, &steady);
    newFile.size = newFile.content.size();
    if (known && known->holdsFor(steady)) {
      newFile.digest = known->digest;
    } else if (digestNow) {
      digestBuffer(newFile.content.data(), static_cast<int64_t>(newFile.content.size()), newFile.digest);
    } else {
      newFile.digested = false;
    }
  }
  if (error) return error;
  newFile.stamp = stampOf(status);
  if (newFile.size == 0) return {ErrorCode::kNewUnreadable, path + " is empty; an empty file is never put in place"};
  if (!fitsEntry(newFile.size)) return {ErrorCode::kInvalidArgument, path + " is too large"};
  // The time of the file that was read, not of whatever has the name now.
  newFile.newTime = fileTimeFromUnixSeconds(static_cast<int64_t>(status.st_mtime));
  return {};
}

Error digestNewFile(NewFile& newFile, FileToDigest* other) {
  FileToDigest file;
  file.path = newFile.path;
  file.unreadable = ErrorCode::kNewUnreadable;
  struct stat status;
  Error error = openForReading(newFile.path, file.unreadable, file.fd, status);
  if (error) return error;
  if (stampOf(status) != newFile.stamp) return newChanged(newFile);
  if (other) {
    error = digestOpenFilesBeside(file, *other);
  } else {
    error = digestOpenFile(std::move(file.fd), file.path, file.unreadable, file.digest, file.size, &file.steady);
  }
  if (error) return error;
  newFile.digest = file.digest;
  newFile.size = file.size;
  newFile.digestedAs = file.steady;
  newFile.digested = true;
  return {};
}

Error buildEntry(const std::string& oldName, const std::vector<uint8_t>& oldContent, const NewFile& newFile,
                 const ProgressFn& progress, std::vector<uint8_t>& entry, const Digest* oldDigest,
                 const CodecChoice& codecs) {
  if (oldContent.empty()) return emptyOld(oldName);
  if (!fitsEntry(oldContent.size())) return {ErrorCode::kInvalidArgument, oldName + " is too large"};
  try {
    return buildChecked(oldName, oldContent, newFile, progress, entry, oldDigest, codecs);
  } catch (const std::bad_alloc&) {
    return noMemoryToBuild(oldName);
  } catch (const std::length_error&) {
    return noMemoryToBuild(oldName);
  }
}

Error buildEntryFromFile(const std::string& oldPath, const NewFile& newFile, const ProgressFn& progress,
                         std::vector<uint8_t>& entry, const KnownDigest* knownOld, const CodecChoice& codecs) {
  if (newFile.content.empty()) {
    try {
      bool close = false;
      Error error = buildStreamedEntry(oldPath, newFile, progress, entry, close, knownOld, codecs);
      if (error || close) return error;
    } catch (const std::bad_alloc&) {
      return noMemoryToBuild(oldPath);
    } catch (const std::length_error&) {
      return noMemoryToBuild(oldPath);
    }
    entry.clear();
    NewFile whole;
    KnownDigest knownNew{newFile.digest, newFile.digestedAs};
    Error error = loadNewFile(newFile.path, whole, UINT64_MAX, &knownNew);
    if (error) return error;
    if (whole.digest != newFile.digest) return newChanged(newFile);
    whole.newTime = newFile.newTime;
    return buildEntryFromFile(oldPath, whole, progress, entry, knownOld, codecs);
  }
  std::vector<uint8_t> oldContent;
  struct stat status;
  FileStamp steady;
  Error error = readFileContent(oldPath, ErrorCode::kOldUnreadable, oldContent, status, &steady);
  if (error) return error;
  bool known = knownOld && knownOld->holdsFor(steady);
  return buildEntry(oldPath, oldContent, newFile, progress, entry, known ? &knownOld->digest : nullptr, codecs);
}

namespace {

// A built entry leaves memory for the spill at once; only its place stays.
// It goes to the cache too, under the name of what it was made from.
void store(EntrySpill& spill, const std::vector<uint8_t>& entry, const BuildCache& cache, BuildResult& result) {
  if (result.error) return;
  result.error = spill.store(entry, result.entry);
  if (result.error || !cache.cache || entry.size() < kEntryHeaderSize) return;
  EntryHeader header = decodeEntryHeader(entry.data());
  EntryIdentity identity;
  static_cast<EntryKey&>(identity) = keyOf(header);
  identity.newTime = header.newTime;
  result.cacheError = cache.cache->put(identity, entry);
}

// Takes build `i`'s entry from the cache when it has it for `newTime`.
bool taken(const BuildCache& cache, size_t i, uint64_t newTime, const std::string& oldPath, EntrySpill& spill,
           BuildResult& result, const ProgressFn& progress) {
  if (!cache.cache || i >= cache.keys.size()) return false;
  EntryIdentity identity;
  static_cast<EntryKey&>(identity) = cache.keys[i];
  identity.newTime = newTime;
  result.fromCache = cache.cache->take(identity, oldPath, spill, result.entry, result.error);
  if (result.fromCache && progress) progress("from the cache", 1.0);
  return result.fromCache || result.error;
}

// Runs build(i, report) for every i below `count` on up to `jobs` threads,
// taking them in the order of `order` (all in turn when it is empty). A
// build that throws fails with kNoMemory and no detail in `results`.
void runBuilds(size_t count, unsigned jobs, const std::vector<size_t>& order, const BuildProgressFn& progress,
               const std::function<void(size_t, const ProgressFn&)>& build, std::vector<BuildResult>& results) {
  std::atomic<size_t> next{0};
  // Nothing may escape a worker: an exception leaving a thread ends the
  // process. The message is made later, as making it may need memory too:
  // an empty detail takes none.
  auto work = [&]() noexcept {
    for (size_t n; (n = next.fetch_add(1)) < count;) {
      size_t i = order.empty() ? n : order[n];
      try {
        ProgressFn report;
        if (progress) report = [&progress, i](const char* phase, double fraction) { progress(i, phase, fraction); };
        build(i, report);
      } catch (...) {
        results[i].error = Error(ErrorCode::kNoMemory, std::string());
      }
    }
  };
  size_t threads = std::clamp<size_t>(jobs, 1, std::max<size_t>(count, 1));
  Workers pool(threads - 1, [&](size_t) { work(); });
  work();  // the calling thread is one of the workers
}

}  // namespace

std::vector<BuildResult> buildEntries(const std::vector<std::string>& oldPaths, const NewFile& newFile, unsigned jobs,
                                      EntrySpill& spill, const BuildProgressFn& progress, const BuildCache& givenCache,
                                      const std::vector<KnownDigest>& knownOlds, const CodecChoice& codecs) {
  std::vector<BuildResult> results(oldPaths.size());
  // The cache holds entries of the first kind only.
  const BuildCache& cache = codecs.coded() ? BuildCache{} : givenCache;
  runBuilds(
      oldPaths.size(), jobs, {}, progress,
      [&](size_t i, const ProgressFn& report) {
        if (taken(cache, i, newFile.newTime, oldPaths[i], spill, results[i], report)) return;
        std::vector<uint8_t> entry;
        results[i].error =
            buildEntryFromFile(oldPaths[i], newFile, report, entry, i < knownOlds.size() ? &knownOlds[i] : nullptr,
                               codecs);
        store(spill, entry, cache, results[i]);
      },
      results);
  return results;
}

namespace {

// The new file's time as an entry gives it, from its status alone; false
// when it is not the file of `size` bytes that the build expects.
bool newTimeOf(const std::string& path, uint64_t size, uint64_t& newTime) {
  UniqueFd fd;
  struct stat status;
  if (openForReading(path, ErrorCode::kNewUnreadable, fd, status) || static_cast<uint64_t>(status.st_size) != size) {
    return false;
  }
  newTime = fileTimeFromUnixSeconds(static_cast<int64_t>(status.st_mtime));
  return true;
}

}  // namespace

std::vector<BuildResult> buildEntryPairs(const std::vector<BuildPair>& pairs, unsigned jobs, EntrySpill& spill,
                                         const BuildProgressFn& progress, const BuildCache& givenCache,
                                         const CodecChoice& codecs) {
  std::vector<BuildResult> results(pairs.size());
  const BuildCache& cache = codecs.coded() ? BuildCache{} : givenCache;
  // Largest first: a large build started last would leave the other
  // threads idle at the end.
  std::vector<size_t> order(pairs.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return pairs[a].weight > pairs[b].weight; });
  runBuilds(
      pairs.size(), jobs, order, progress,
      [&](size_t i, const ProgressFn& report) {
        uint64_t newTime = 0;
        if (cache.cache && i < cache.keys.size() && newTimeOf(pairs[i].newPath, cache.keys[i].newSize, newTime) &&
            taken(cache, i, newTime, pairs[i].oldPath, spill, results[i], report)) {
          return;
        }
        NewFile newFile;
        results[i].error = loadNewFile(pairs[i].newPath, newFile, kStreamedNewSize, &pairs[i].knownNew);
        if (!results[i].error) {
          std::vector<uint8_t> entry;
          results[i].error =
              buildEntryFromFile(pairs[i].oldPath, newFile, report, entry, &pairs[i].knownOld, codecs);
          store(spill, entry, cache, results[i]);
        }
      },
      results);
  return results;
}

}  // namespace drevix
