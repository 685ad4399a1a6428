#include "update/stager.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <new>
#include <thread>

#include "common/cores.h"
#include "common/error.h"
#include "common/name_text.h"
#include "common/read_at.h"
#include "common/workers.h"
#include "release/folder_marker.h"
#include "release/object_codec.h"
#include "release/release_layout.h"
#include "update/relative_path.h"
#include "update/tree.h"

namespace drevix::update {
namespace {

// Each rebuild's result, and the next one to take.
struct Rebuilds {
  explicit Rebuilds(size_t count) : errors(count), made(count, 0) {}
  std::atomic<size_t> next{0};
  std::vector<Error> errors;
  std::vector<char> made;  // the entry made the release's file
};

// Rebuilding takes a core (the applier's second thread digests and writes
// beside it); a few at once are enough to keep the disk and the cores busy.
size_t rebuildWorkers() { return std::min<size_t>(usableCores(), 4); }

}  // namespace

// The digest of what `fd` holds, from its start.
Error digestOf(int fd, const std::string& shown, Sha256& digest, uint64_t& size) {
  if (lseek(fd, 0, SEEK_SET) != 0) return errnoError(ErrorCode::kCannotWrite, "cannot read back", shown);
  return sha256OfFile(fd, shown, digest, size);
}

// Bytes and paths done of all, told to the caller's callback from the
// thread that runs the plan only, as workers finish theirs too.
class Stager::Progress {
 public:
  Progress(const UpdateReport& report, size_t total, const std::function<void(const UpdateProgress&)>& tell)
      : report_(report), total_(total), tell_(tell), owner_(std::this_thread::get_id()) {}

  void done() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ++done_;
    }
    changed_.notify_one();
    if (std::this_thread::get_id() == owner_) tell();
  }
  // `arriving`: bytes of a fetch under way, not yet in the report's count.
  void tell(uint64_t arriving = 0) {
    if (!tell_) return;
    UpdateProgress now{report_.fetchedBytes + arriving, report_.plannedTransfer, 0, total_};
    {
      std::lock_guard<std::mutex> lock(mutex_);
      now.donePaths = done_;
    }
    tell_(now);
  }
  // Told by each worker as it ends.
  void workerEnded() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ++workersEnded_;
    }
    changed_.notify_one();
  }
  // Until `workers` workers have ended, telling each path they finish.
  void waitFor(size_t workers) {
    std::unique_lock<std::mutex> lock(mutex_);
    while (workersEnded_ < workers) {
      size_t seen = done_;
      changed_.wait(lock, [&] { return done_ != seen || workersEnded_ == workers; });
      lock.unlock();
      tell();
      lock.lock();
    }
  }

 private:
  const UpdateReport& report_;
  size_t total_;
  const std::function<void(const UpdateProgress&)>& tell_;
  std::thread::id owner_;
  std::mutex mutex_;
  std::condition_variable changed_;
  size_t done_ = 0;
  size_t workersEnded_ = 0;
};

Error Stager::openInstalled() {
  if (staging_.firstInstall()) {
    owner_ = {0, geteuid(), getegid()};
    return {};
  }
  const std::string folder = staging_.folder().full();
  installed_ = UniqueFd(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat status;
  if (!installed_ || fstat(installed_.get(), &status) != 0)
    return errnoError(ErrorCode::kOldUnreadable, "cannot open", folder);
  owner_ = {0, status.st_uid, status.st_gid};
  return {};
}

Error Stager::placeAll(const std::vector<PlannedPath>& paths, const UpdateOptions& options) {
  Progress progress(report_, paths.size(), options.progress);
  progress_ = &progress;
  struct Forget {
    Progress*& progress;
    ~Forget() { progress = nullptr; }
  } forget{progress_};
  std::vector<const PlannedPath*> rebuilds;
  for (const PlannedPath& planned : paths) {
    const ManifestEntry& wanted = manifest_.entries[planned.entry];
    if (planned.step == PlanStep::kFolder) {
      if (wanted.path != ".") {
        if (Error error = staging_.makeFolder(wanted.path)) return error;
      }
      progress.done();
    }
    if (planned.step == PlanStep::kRebuild) rebuilds.push_back(&planned);
  }
  Rebuilds rebuilt(rebuilds.size());
  auto rebuildAll = [&] {
    for (size_t i; (i = rebuilt.next.fetch_add(1)) < rebuilds.size();) {
      rebuilt.errors[i] = cancelCheck(options.cancel);
      if (!rebuilt.errors[i]) rebuilt.errors[i] = rebuildOne(*rebuilds[i], rebuilt.made[i]);
      if (rebuilt.errors[i]) rebuilt.next = rebuilds.size();  // the others stop at their next file
      progress.done();
    }
  };
  {
    Workers workers(std::min(rebuilds.size(), rebuildWorkers()), [&](size_t) {
      rebuildAll();
      progress.workerEnded();
    });
    std::vector<const ManifestEntry*> fetched;
    for (const PlannedPath& planned : paths) {
      if (planned.step == PlanStep::kFolder || planned.step == PlanStep::kRebuild) continue;
      Error error = cancelCheck(options.cancel);
      if (!error) error = placeOne(planned, fetched);
      if (!error && (fetched.empty() || fetched.back() != &manifest_.entries[planned.entry])) progress.done();
      if (error) {
        rebuilt.next = rebuilds.size();
        return error;
      }
    }
    if (Error error = fetchWhole(fetched, true)) {
      rebuilt.next = rebuilds.size();
      return error;
    }
    if (workers.size() == 0) rebuildAll();  // no thread could be had
    progress.waitFor(workers.size());
  }
  // What an entry did not make as the release's file is fetched.
  std::vector<const ManifestEntry*> unmade;
  for (size_t i = 0; i < rebuilds.size(); ++i) {
    if (rebuilt.errors[i]) return rebuilt.errors[i];
    if (!rebuilt.made[i]) unmade.push_back(&manifest_.entries[rebuilds[i]->entry]);
  }
  if (Error error = fetchWhole(unmade, false)) return error;
  progress.tell();
  return {};
}

// A path other than a folder or a rebuilt file.
Error Stager::placeOne(const PlannedPath& planned, std::vector<const ManifestEntry*>& fetched) {
  const ManifestEntry& wanted = manifest_.entries[planned.entry];
  FileAttributes attributes = attributesFor(wanted);
  if (planned.step == PlanStep::kLink) return staging_.makeLink(wanted.path, wanted.link, attributes);
  if (planned.step == PlanStep::kKeep) {
    Error error = keep(planned.source, wanted, attributes);
    if (error.code() != ErrorCode::kOldUnreadable) {
      if (!error) ++report_.keptFiles;
      return error;
    }
    // the installed file went meanwhile: fetch it
  }
  fetched.push_back(&wanted);
  return {};
}

Error Stager::fetchWhole(const std::vector<const ManifestEntry*>& wanted, bool tell) {
  // The paths of each content, in the plan's order; the first is fetched.
  std::map<std::pair<Sha256, uint64_t>, size_t> contents;
  std::vector<std::vector<const ManifestEntry*>> groups;
  for (const ManifestEntry* entry : wanted) {
    auto [found, added] = contents.try_emplace({entry->sha256, entry->size}, groups.size());
    if (added) groups.emplace_back();
    groups[found->second].push_back(entry);
  }
  std::vector<size_t> fetched;  // the groups to fetch
  std::vector<uint64_t> resumeFrom;
  for (size_t i = 0; i < groups.size(); ++i) {
    bool whole = false;
    uint64_t from = 0;
    if (Error error = heldAlready(*groups[i].front(), whole, from)) return error;
    bool taken = false;
    if (!whole && !unpacked_.empty()) {
      if (Error error = takeUnpacked(*groups[i].front(), taken)) return error;
    }
    if (whole || taken) {
      if (Error error = placeFetched(groups[i], tell)) return error;
      continue;
    }
    fetched.push_back(i);
    resumeFrom.push_back(from);
  }
  // Compressed copies are for what is fetched whole from its start only.
  if (!fetched.empty()) {
    if (Error error = readCompressedIndex()) return error;
  }
  std::vector<FetchJob> jobs;
  std::vector<size_t> groupOf;
  std::vector<const CompressedObject*> packed;
  for (size_t k = 0; k < fetched.size(); ++k) {
    const ManifestEntry& first = *groups[fetched[k]].front();
    auto compressed = resumeFrom[k] == 0 ? index_.find(first.sha256) : index_.end();
    const CompressedObject* object = compressed != index_.end() && compressed->second.size == first.size
                                         ? &compressed->second
                                         : nullptr;
    FetchJob& job = jobs.emplace_back();
    job.request.name = object ? compressedPath(object->compressed) : objectPath(first.sha256);
    job.request.keptAs = quotedName(staging_.stagingPath() + "/" + first.path);
    job.request.maxBytes = object ? object->compressedSize : first.size;
    job.request.size = job.request.maxBytes;
    job.request.resumeFrom = resumeFrom[k];
    groupOf.push_back(fetched[k]);
    packed.push_back(object);
  }
  // A resumed part may be what went wrong: its content is fetched once more
  // from the start.
  while (!jobs.empty()) {
    std::vector<UniqueFd> fds(jobs.size());
    Arrivals arrivals(jobs.size());
    std::vector<FetchJob> again;
    std::vector<size_t> againGroup;
    std::vector<const CompressedObject*> againPacked;
    for (size_t i = 0; i < jobs.size(); ++i) {
      // The hooks and progress run on this thread, which tells progress.
      jobs[i].request.progress = [this, &arrivals, i](uint64_t received) {
        uint64_t arriving = arrivals.update(i, received);
        if (progress_) progress_->tell(arriving);
      };
    }
    FetchHooks hooks;
    hooks.start = [&](FetchJob& job) {
      const size_t i = static_cast<size_t>(&job - jobs.data());
      const ManifestEntry& first = *groups[groupOf[i]].front();
      if (packed[i]) {
        // A compressed copy has no name: it goes when it has been unpacked.
        fds[i].reset(openat(staging_.root(), ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
        if (!fds[i]) fds[i].reset(memfd_create("drevix-compressed", MFD_CLOEXEC));
        if (!fds[i]) return writeError("cannot make a file in", quotedName(staging_.stagingPath()));
        job.fd = fds[i].get();
        return Error{};
      }
      if (Error error = staging_.openFile(first.path, fds[i])) return error;
      if (job.request.resumeFrom == 0 && ftruncate(fds[i].get(), 0) != 0) {
        return writeError("cannot empty", quotedName(first.path));
      }
      job.fd = fds[i].get();
      return Error{};
    };
    hooks.done = [&](FetchJob& job) {
      const size_t i = static_cast<size_t>(&job - jobs.data());
      const std::vector<const ManifestEntry*>& same = groups[groupOf[i]];
      const std::string shown = quotedName(same.front()->path);
      arrivals.ended(i);
      report_.fetchedBytes += job.result.received;
      if (packed[i]) {
        Error error = unpack(*same.front(), *packed[i], job.request.name, fds[i].get());
        fds[i].reset();
        return error ? error : placeFetched(same, tell);
      }
      Sha256 digest;
      uint64_t size = 0;
      if (Error error = digestOf(fds[i].get(), shown, digest, size)) return error;
      fds[i].reset();
      if (size != same.front()->size || digest != same.front()->sha256) {
        if (job.request.resumeFrom == 0 || job.result.restarted) {
          return Error{ErrorCode::kNotAuthentic, job.request.name + " does not have the SHA-256 of " + shown};
        }
        FetchJob& retry = again.emplace_back();
        retry.request = job.request;
        retry.request.resumeFrom = 0;
        againGroup.push_back(groupOf[i]);
        againPacked.push_back(nullptr);
        return Error{};
      }
      return placeFetched(same, tell);
    };
    if (Error error = source_.fetchAll(jobs, hooks)) return error;
    jobs = std::move(again);
    groupOf = std::move(againGroup);
    packed = std::move(againPacked);
  }
  return {};
}

// The first of `same` holds the release's content: it is settled, and the
// others get it from there.
Error Stager::placeFetched(const std::vector<const ManifestEntry*>& same, bool tell) {
  const ManifestEntry& first = *same.front();
  if (Error error = settleWritten(first, attributesFor(first))) return error;
  ++report_.fetchedFiles;
  if (tell && progress_) progress_->done();
  if (same.size() == 1) return {};
  std::vector<std::string> names;
  if (Error error = splitRelativePath(first.path, names)) return error;
  UniqueFd dir(fcntl(staging_.root(), F_DUPFD_CLOEXEC, 0));
  for (size_t i = 0; dir && i + 1 < names.size(); ++i) {
    dir.reset(openat(dir.get(), names[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  }
  if (!dir) return errnoError(ErrorCode::kCannotWrite, "cannot open the folder of", quotedName(first.path));
  for (size_t i = 1; i < same.size(); ++i) {
    const ManifestEntry& other = *same[i];
    Placed placed;
    // The staged file is this run's own: it cannot be unreadable but by a fault of the staged tree.
    if (Error error = staging_.placeFrom(dir.get(), names.back(), other.path, attributesFor(other), &placed,
                                         ErrorCode::kCannotWrite)) {
      return error;
    }
    ++report_.fetchedFiles;
    if (tell && progress_) progress_->done();
    std::lock_guard<std::mutex> lock(mutex_);
    verified_[other.path] = {placed.placed, other.sha256};
  }
  // A link gave the first file another name, which moved its stamp.
  FileStamp stamp;
  if (Error error = staging_.stamp(first.path, stamp)) return error;
  std::lock_guard<std::mutex> lock(mutex_);
  for (const ManifestEntry* entry : same) {
    auto found = verified_.find(entry->path);
    if (found == verified_.end()) continue;
    FileStamp& known = found->second.stamp;
    if (known.device == stamp.device && known.inode == stamp.inode) known = stamp;
  }
  return {};
}

// On a worker thread: the file the entry makes, when it makes the
// release's file (`made`).
Error Stager::rebuildOne(const PlannedPath& planned, char& made) {
  const ManifestEntry& wanted = manifest_.entries[planned.entry];
  try {
    made = rebuilt(planned, wanted);
    if (!made) return {};
    if (Error error = settleWritten(wanted, attributesFor(wanted))) return error;
    std::lock_guard<std::mutex> lock(mutex_);
    ++report_.rebuiltFiles;
    return {};
  } catch (const std::bad_alloc&) {
    return {ErrorCode::kNoMemory, "not enough memory to rebuild " + quotedName(wanted.path)};
  } catch (...) {
    // Nothing may leave a worker thread.
    return {ErrorCode::kInternal, "the rebuild of " + quotedName(wanted.path) + " failed"};
  }
}

Error Stager::settleFolders() {
  if (Error error = staging_.setAttributes(kFolderMarkerName, {0644, owner_.owner, owner_.group})) return error;
  for (size_t i = manifest_.entries.size(); i-- > 0;) {
    const ManifestEntry& wanted = manifest_.entries[i];
    if (wanted.type != EntryType::kFolder) continue;
    if (Error error = staging_.setAttributes(wanted.path == "." ? "" : wanted.path, attributesFor(wanted))) {
      return error;
    }
  }
  return {};
}

// The owner a path keeps when it stays, else the installed folder's. An
// owner is kept only where nobody but the folders' owners could have put
// the path there: reached one name at a time, no link followed, through
// folders that neither their group nor others may write (a sticky shared
// folder of the release lets anyone plant a file, whose owner would then
// own the release's file).
FileAttributes Stager::attributesFor(const ManifestEntry& wanted) const {
  FileAttributes attributes = owner_;
  attributes.mode = static_cast<mode_t>(wanted.mode);
  std::vector<std::string> names;
  if (!installed_ || wanted.path == "." || splitRelativePath(wanted.path, names)) return attributes;
  UniqueFd dir(fcntl(installed_.get(), F_DUPFD_CLOEXEC, 0));
  for (size_t i = 0; dir; ++i) {
    struct stat folder;
    if (fstat(dir.get(), &folder) != 0 || (folder.st_mode & (S_IWGRP | S_IWOTH))) return attributes;
    if (i + 1 == names.size()) break;
    dir.reset(openat(dir.get(), names[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  }
  struct stat status;
  if (dir && fstatat(dir.get(), names.back().c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0) {
    attributes.owner = status.st_uid;
    attributes.group = status.st_gid;
  }
  return attributes;
}

Error Stager::keep(const std::string& source, const ManifestEntry& wanted, const FileAttributes& attributes) {
  std::vector<std::string> names;
  if (Error error = splitRelativePath(source, names)) return error;
  UniqueFd dir(dup(installed_.get()));
  for (size_t i = 0; dir && i + 1 < names.size(); ++i) {
    dir = UniqueFd(openat(dir.get(), names[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  }
  if (!dir) return errnoError(ErrorCode::kOldUnreadable, "cannot open the folder of", quotedName(source));
  Placed placed;
  if (Error error = staging_.placeFrom(dir.get(), names.back(), wanted.path, attributes, &placed)) return error;
  // The content is the one digested for the plan only if the installed
  // file has not changed since. A link changes the file's status time,
  // so a linked file is held to its identity, size and modification
  // time, which any write moves, and from now on to its whole stamp.
  auto digested = installedStamps_.find(source);
  if (digested == installedStamps_.end()) return {};
  const FileStamp& then = digested->second;
  const FileStamp& now = placed.source;
  bool unchanged = placed.how == Placement::kLinked ? now.device == then.device && now.inode == then.inode &&
                                                          now.size == then.size && now.modified == then.modified
                                                    : now == then;
  if (unchanged) {
    std::lock_guard<std::mutex> lock(mutex_);
    verified_[wanted.path] = {placed.placed, wanted.sha256};
  }
  return {};
}

// A file this run wrote and checked gets its attributes, and is known
// by its stamp from then on. One that setAttributes had to replace (it
// had other names) holds what they held then, which is read again before
// the switch.
Error Stager::settleWritten(const ManifestEntry& wanted, const FileAttributes& attributes) {
  FileStamp written, stamp;
  if (Error error = staging_.stamp(wanted.path, written)) return error;
  if (Error error = staging_.setAttributes(wanted.path, attributes)) return error;
  if (Error error = staging_.stamp(wanted.path, stamp)) return error;
  if (stamp.device != written.device || stamp.inode != written.inode) return {};
  std::lock_guard<std::mutex> lock(mutex_);
  verified_[wanted.path] = {stamp, wanted.sha256};
  return {};
}

// Whether the entry rebuilt exactly the release's file in the staged tree.
bool Stager::rebuilt(const PlannedPath& planned, const ManifestEntry& wanted) {
  if (planned.patch >= patches_.size() || staging_.remove(wanted.path)) return false;
  const std::string target = staging_.stagingPath() + "/" + wanted.path;
  ApplyOutcome outcome;
  // The staged tree is synced as a whole before the switch.
  ApplyOptions options;
  options.syncEach = false;
  Error error = applyEntry(staging_.folder().full() + "/" + planned.source, target, patches_[planned.patch],
                           planned.match, outcome, options);
  if (error || outcome != ApplyOutcome::kApplied) return false;
  UniqueFd fd(open(target.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  Sha256 digest;
  uint64_t size = 0;
  return fd && !digestOf(fd.get(), quotedName(wanted.path), digest, size) && size == wanted.size &&
         digest == wanted.sha256;
}

Error Stager::readCompressedIndex() {
  if (indexRead_ || !manifest_.compressedIndex) return {};
  const CompressedIndexRecord& record = *manifest_.compressedIndex;
  const std::string name = compressedPath(record.sha256);
  if (record.size > kMaxCompressedIndexBytes) {
    return {ErrorCode::kReleaseDamaged, "the manifest gives its index of compressed objects more than " +
                                            std::to_string(kMaxCompressedIndexBytes) + " bytes"};
  }
  UniqueFd fd(memfd_create("drevix-index", MFD_CLOEXEC));
  if (!fd) return errnoError(ErrorCode::kNoMemory, "cannot hold", name);
  FetchRequest request;
  request.name = name;
  request.maxBytes = record.size;
  request.size = record.size;
  FetchResult result;
  if (Error error = source_.fetch(request, fd.get(), result)) return error;
  report_.fetchedBytes += result.received;
  Sha256 digest;
  uint64_t size = 0;
  if (Error error = digestOf(fd.get(), quotedName(name), digest, size)) return error;
  if (size != record.size || digest != record.sha256) {
    return {ErrorCode::kNotAuthentic, quotedName(name) + " does not have the SHA-256 the manifest gives it"};
  }
  std::string text(static_cast<size_t>(size), '\0');
  if (Error error = readAt(fd.get(), 0, reinterpret_cast<uint8_t*>(text.data()), text.size(), ErrorCode::kNoMemory,
                           "cannot read back " + name + ": ")) {
    return error;
  }
  if (Error error = parseCompressedIndex(text, index_)) return error;
  indexRead_ = true;
  return {};
}

Error Stager::unpack(const ManifestEntry& wanted, const CompressedObject& object, const std::string& name, int from) {
  const std::string shown = quotedName(wanted.path);
  Sha256 digest;
  uint64_t size = 0;
  if (Error error = digestOf(from, quotedName(name), digest, size)) return error;
  // Nothing unverified is decompressed.
  if (size != object.compressedSize || digest != object.compressed) {
    return {ErrorCode::kNotAuthentic, name + " does not have the SHA-256 the index of compressed objects gives it"};
  }
  UniqueFd to;
  if (Error error = staging_.openFile(wanted.path, to)) return error;
  if (ftruncate(to.get(), 0) != 0) return writeError("cannot empty", shown);
  if (Error error = decompressObject(object.codec, from, wanted.size, to.get(), quotedName(name),
                                     quotedName(staging_.stagingPath() + "/" + wanted.path))) {
    return error;
  }
  if (Error error = digestOf(to.get(), shown, digest, size)) return error;
  if (size != wanted.size || digest != wanted.sha256) {
    return {ErrorCode::kNotAuthentic, name + " does not decompress to the SHA-256 of " + shown};
  }
  return {};
}

// What an earlier run fetched of the file into the staged tree is kept
// when it checks, or resumed when it is shorter.
Error Stager::heldAlready(const ManifestEntry& wanted, bool& whole, uint64_t& resumeFrom) {
  const std::string shown = quotedName(wanted.path);
  UniqueFd fd;
  if (Error error = staging_.openFile(wanted.path, fd)) return error;
  struct stat status;
  if (fstat(fd.get(), &status) != 0) return errnoError(ErrorCode::kCannotWrite, "cannot examine", shown);
  const uint64_t have = static_cast<uint64_t>(status.st_size);
  whole = wanted.size == 0;
  if (whole) return have == 0 || ftruncate(fd.get(), 0) == 0 ? Error{} : writeError("cannot empty", shown);
  resumeFrom = have < wanted.size ? have : 0;
  if (have != wanted.size) return {};
  Sha256 digest;
  uint64_t size = 0;
  if (Error error = digestOf(fd.get(), shown, digest, size)) return error;
  whole = size == wanted.size && digest == wanted.sha256;
  return {};
}

Error Stager::takeUnpacked(const ManifestEntry& wanted, bool& taken) {
  taken = false;
  const ObjectPlace place = objectPlace(wanted.sha256);
  const std::string fan = unpacked_ + "/" + kObjectsFolder + "/" + place.fan;
  UniqueFd dir(open(fan.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat status;
  if (!dir || fstatat(dir.get(), place.name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) return {};
  if (!S_ISREG(status.st_mode) || static_cast<uint64_t>(status.st_size) != wanted.size) return {};
  bool moved = false;
  if (Error error = staging_.moveIn(dir.get(), place.name, wanted.path, moved)) return error;
  if (!moved) {
    // Another file system: a copy, with the mode the staged file gets anyway.
    if (Error error = staging_.placeFrom(dir.get(), place.name, wanted.path, attributesFor(wanted), nullptr,
                                         ErrorCode::kCannotWrite)) {
      return error;
    }
  }
  taken = true;
  return {};
}

}  // namespace drevix::update
