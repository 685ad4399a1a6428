#include "update/stager.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <new>
#include <thread>

#include "common/cores.h"
#include "common/error.h"
#include "common/name_text.h"
#include "common/workers.h"
#include "release/folder_marker.h"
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
    for (const PlannedPath& planned : paths) {
      if (planned.step == PlanStep::kFolder || planned.step == PlanStep::kRebuild) continue;
      if (Error error = cancelCheck(options.cancel); error || (error = placeOne(planned))) {
        rebuilt.next = rebuilds.size();
        return error;
      }
      progress.done();
    }
    if (workers.size() == 0) rebuildAll();  // no thread could be had
    progress.waitFor(workers.size());
  }
  for (size_t i = 0; i < rebuilds.size(); ++i) {
    if (rebuilt.errors[i]) return rebuilt.errors[i];
    if (rebuilt.made[i]) continue;
    // An entry that does not make the release's file: fetch it.
    const ManifestEntry& wanted = manifest_.entries[rebuilds[i]->entry];
    if (Error error = fetchWhole(wanted, attributesFor(wanted))) return error;
    progress.tell();
  }
  return {};
}

// A path other than a folder or a rebuilt file.
Error Stager::placeOne(const PlannedPath& planned) {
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
  return fetchWhole(wanted, attributes);
}

Error Stager::fetchWhole(const ManifestEntry& wanted, const FileAttributes& attributes) {
  if (Error error = fetchObject(wanted)) return error;
  ++report_.fetchedFiles;
  return settleWritten(wanted, attributes);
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

// The file whole from the release's objects, into the staged tree; what
// an earlier run fetched of it there is kept when it checks, or resumed.
Error Stager::fetchObject(const ManifestEntry& wanted) {
  const std::string shown = quotedName(wanted.path);
  UniqueFd fd;
  if (Error error = staging_.openFile(wanted.path, fd)) return error;
  struct stat status;
  if (fstat(fd.get(), &status) != 0) return errnoError(ErrorCode::kCannotWrite, "cannot examine", shown);
  uint64_t have = static_cast<uint64_t>(status.st_size);
  Sha256 digest;
  uint64_t size = 0;
  if (have == wanted.size) {
    if (Error error = digestOf(fd.get(), shown, digest, size)) return error;
    if (size == wanted.size && digest == wanted.sha256) return {};
    have = 0;
  }
  for (uint64_t resumeFrom = have < wanted.size ? have : 0;; resumeFrom = 0) {
    if (resumeFrom == 0 && ftruncate(fd.get(), 0) != 0) return writeError("cannot empty", shown);
    FetchRequest request;
    request.name = objectPath(wanted.sha256);
    request.keptAs = quotedName(staging_.stagingPath() + "/" + wanted.path);
    request.maxBytes = wanted.size;
    request.size = wanted.size;
    request.resumeFrom = resumeFrom;
    // Fetches run on the thread that runs the plan, which tells progress.
    request.progress = [this](uint64_t received) {
      if (progress_) progress_->tell(received);
    };
    FetchResult result;
    if (wanted.size > 0) {
      if (Error error = source_.fetch(request, fd.get(), result)) return error;
    }
    report_.fetchedBytes += result.received;
    if (Error error = digestOf(fd.get(), shown, digest, size)) return error;
    if (size == wanted.size && digest == wanted.sha256) return {};
    // A resumed part may be what went wrong: once more from the start.
    if (resumeFrom == 0) return {ErrorCode::kNotAuthentic, request.name + " does not have the SHA-256 of " + shown};
  }
}

}  // namespace drevix::update
