#include "update/updater.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include "common/cores.h"
#include "common/error.h"
#include "common/file_stamp.h"
#include "common/mount_point.h"
#include "common/name_text.h"
#include "common/read_at.h"
#include "common/unique_fd.h"
#include "common/workers.h"
#include "release/folder_marker.h"
#include "release/folder_scan.h"
#include "release/minisign.h"
#include "release/release_check.h"
#include "digest/sha256.h"
#include "update/fetch.h"
#include "update/folder_claim.h"
#include "update/folder_path.h"
#include "update/relative_path.h"
#include "update/staging.h"
#include "update/tree.h"

namespace drevix::update {
namespace {

constexpr size_t kMaxKeyBytes = 4096;

// Sizes from the manifest: a total of them stops at the top rather than wrap.
uint64_t sumOf(uint64_t a, uint64_t b) {
  uint64_t sum;
  return __builtin_add_overflow(a, b, &sum) ? UINT64_MAX : sum;
}

// A small file of the source (the manifest, its signature) read whole into
// memory through an unnamed file, under `cap`.
Error fetchText(Source& source, const std::string& name, uint64_t cap, std::string& text, uint64_t& fetched) {
  UniqueFd fd(memfd_create("drevix-fetch", MFD_CLOEXEC));
  if (!fd) return errnoError(ErrorCode::kNoMemory, "cannot hold", name);
  FetchRequest request;
  request.name = name;
  request.maxBytes = cap;
  FetchResult result;
  if (Error error = source.fetch(request, fd.get(), result)) return error;
  fetched += result.received;
  text.resize(static_cast<size_t>(result.size));
  std::string failure = readAt(fd.get(), 0, reinterpret_cast<uint8_t*>(text.data()), text.size());
  if (!failure.empty()) return {ErrorCode::kUnreachable, "cannot read back " + name + ": " + failure};
  return {};
}

// The manifest and its signature, told apart from other files: a source
// without a manifest holds no release, and a release without a signature
// is not one to trust.
Error fetchSigned(Source& source, std::string& manifest, std::string& signature, uint64_t& fetched) {
  Error error = fetchText(source, "manifest", kMaxManifestBytes, manifest, fetched);
  if (error.code() == ErrorCode::kNotInSource) {
    return {ErrorCode::kNotInSource, source.location() + " holds no release (it has no manifest)"};
  }
  if (error) return error;
  error = fetchText(source, "manifest.minisig", kMaxSignatureBytes, signature, fetched);
  if (error.code() == ErrorCode::kNotInSource) {
    return {ErrorCode::kNotAuthentic, source.location() + ": the release is not signed (it has no manifest.minisig)"};
  }
  return error;
}

// The patch files' folder of the run, in the state folder, removed when it
// goes. It is named after the installed folder, whose lock the run holds:
// what a killed run left there is nobody's and is cleared first.
class ScratchFolder {
 public:
  ScratchFolder(const std::string& stateFolder, const std::string& folder)
      : wanted_(stateFolder + "/work-" + sha256Hex(sha256Of(folder))) {}
  Error clearLeftover() const { return removeEntry(AT_FDCWD, wanted_, quotedName(wanted_)); }
  Error make() {
    if (Error error = clearLeftover()) return error;
    if (mkdir(wanted_.c_str(), 0700) != 0) return writeError("cannot make", quotedName(wanted_));
    path_ = wanted_;
    return {};
  }
  ~ScratchFolder() {
    if (!path_.empty()) removeEntry(AT_FDCWD, path_, quotedName(path_));
  }
  const std::string& path() const { return path_; }

 private:
  std::string wanted_;
  std::string path_;  // once made
};

// The digest of what `fd` holds, from its start.
Error digestOf(int fd, const std::string& shown, Sha256& digest, uint64_t& size) {
  if (lseek(fd, 0, SEEK_SET) != 0) return errnoError(ErrorCode::kCannotWrite, "cannot read back", shown);
  return sha256OfFile(fd, shown, digest, size);
}

// The release's patch files, fetched into `scratch` and held to the
// manifest's size and SHA-256 before anything parses them.
Error fetchPatches(Source& source, const Manifest& manifest, const std::string& scratch,
                   std::vector<std::string>& paths, uint64_t& fetched,
                   const std::function<void(uint64_t arriving)>& progress) {
  for (size_t i = 0; i < manifest.patches.size(); ++i) {
    const PatchRecord& record = manifest.patches[i];
    std::string path = scratch + "/" + std::to_string(i) + ".patch";
    const std::string shown = quotedName(path);
    UniqueFd fd(open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!fd) return writeError("cannot make", shown);
    FetchRequest request;
    request.name = "patches/" + record.name;
    request.keptAs = shown;
    request.maxBytes = record.size;
    request.size = record.size;
    request.progress = progress;
    FetchResult result;
    if (Error error = source.fetch(request, fd.get(), result)) return error;
    fetched += result.received;
    Sha256 digest;
    uint64_t size = 0;
    if (Error error = digestOf(fd.get(), shown, digest, size)) return error;
    if (size != record.size || digest != record.sha256) {
      return {ErrorCode::kNotAuthentic, quotedName(request.name) + " does not have the SHA-256 the manifest gives it"};
    }
    paths.push_back(path);
  }
  return {};
}

std::string objectName(const Sha256& digest) {
  std::string hex = sha256Hex(digest);
  return "objects/" + hex.substr(0, 2) + "/" + hex.substr(2);
}

using Stamps = std::unordered_map<std::string, FileStamp>;

// A staged file whose content was verified when it was placed, and its
// stamp from then: while the stamp stays, the content does.
struct Verified {
  FileStamp stamp;
  Sha256 sha256;
};
using VerifiedFiles = std::unordered_map<std::string, Verified>;

// Each rebuild's result, and the next one to take.
struct Rebuilds {
  explicit Rebuilds(size_t count) : errors(count), made(count, 0) {}
  std::atomic<size_t> next{0};
  std::vector<Error> errors;
  std::vector<char> made;  // the entry made the release's file
};

// Bytes and paths done of all, told to the caller's callback from the
// thread that runs the plan only, as workers finish theirs too.
class Progress {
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

// Rebuilding takes a core (the applier's second thread digests and writes
// beside it); a few at once are enough to keep the disk and the cores busy.
size_t rebuildWorkers() { return std::min<size_t>(usableCores(), 4); }

// One run of carrying out a plan into the staged tree.
class Stager {
 public:
  // `installedStamps` are the stamps of the installed files as they were
  // digested for the plan.
  Stager(Source& source, Staging& staging, const Manifest& manifest, const std::vector<std::string>& patches,
         const Stamps& installedStamps, UpdateReport& report)
      : source_(source),
        staging_(staging),
        manifest_(manifest),
        patches_(patches),
        installedStamps_(installedStamps),
        report_(report) {}

  Error openInstalled() {
    if (staging_.firstInstall()) {
      owner_ = {0, geteuid(), getegid()};
      return {};
    }
    const std::string folder = staging_.folder().full();
    installed_ = UniqueFd(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat status;
    if (!installed_ || fstat(installed_.get(), &status) != 0) return errnoError(ErrorCode::kOldUnreadable, "cannot open", folder);
    owner_ = {0, status.st_uid, status.st_gid};
    return {};
  }

  // Carries out the plan: folders first; then the files an entry rebuilds,
  // on worker threads, while this thread places the rest in order; last,
  // what a rebuild could not make is fetched. Rebuilding is the CPU's work
  // (decompressing, digesting) and fetching the network's, so they overlap.
  Error placeAll(const std::vector<PlannedPath>& paths, const UpdateOptions& options) {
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
        rebuilt.errors[i] = rebuildOne(*rebuilds[i], rebuilt.made[i]);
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
        if (Error error = placeOne(planned)) {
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

  const VerifiedFiles& verified() const { return verified_; }

  // A path other than a folder or a rebuilt file.
  Error placeOne(const PlannedPath& planned) {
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

  Error fetchWhole(const ManifestEntry& wanted, const FileAttributes& attributes) {
    if (Error error = fetchObject(wanted)) return error;
    ++report_.fetchedFiles;
    return settleWritten(wanted, attributes);
  }

  // On a worker thread: the file the entry makes, when it makes the
  // release's file (`made`).
  Error rebuildOne(const PlannedPath& planned, char& made) {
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
  // Folders get their modes last, deepest first, once all they hold is there.
  // The marker is owned as the folder's root.
  Error settleFolders() {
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

 private:
  // The owner a path keeps when it stays, else the installed folder's.
  FileAttributes attributesFor(const ManifestEntry& wanted) const {
    FileAttributes attributes = owner_;
    attributes.mode = static_cast<mode_t>(wanted.mode);
    struct stat status;
    if (installed_ && fstatat(installed_.get(), wanted.path.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0) {
      attributes.owner = status.st_uid;
      attributes.group = status.st_gid;
    }
    return attributes;
  }

  Error keep(const std::string& source, const ManifestEntry& wanted, const FileAttributes& attributes) {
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
    bool unchanged = placed.how == Placement::kLinked
                         ? now.device == then.device && now.inode == then.inode && now.size == then.size &&
                               now.modified == then.modified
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
  Error settleWritten(const ManifestEntry& wanted, const FileAttributes& attributes) {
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
  bool rebuilt(const PlannedPath& planned, const ManifestEntry& wanted) {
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
  Error fetchObject(const ManifestEntry& wanted) {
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
      request.name = objectName(wanted.sha256);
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

  Source& source_;
  Staging& staging_;
  const Manifest& manifest_;
  const std::vector<std::string>& patches_;
  const Stamps& installedStamps_;
  UpdateReport& report_;
  UniqueFd installed_;
  FileAttributes owner_;
  Progress* progress_ = nullptr;  // while placeAll runs
  std::mutex mutex_;  // for what workers change: verified_ and the rebuilt count
  VerifiedFiles verified_;
};

// Removes from the staged tree what the release does not have: a run that
// died may have left anything there, the old tree included.
using PathTypes = std::unordered_map<std::string, EntryType>;

// Whether `name` in `dir` is a folder, asking the file system where the
// listing does not tell.
bool isFolder(int dir, const std::string& name, unsigned char type) {
  if (type != DT_UNKNOWN) return type == DT_DIR;
  struct stat status;
  return fstatat(dir, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(status.st_mode);
}

Error removeStrays(Staging& staging, const PathTypes& wanted, int dir, const std::string& prefix, int depth) {
  if (depth > 256) return {ErrorCode::kCannotWrite, "the staged tree is too deep"};
  UniqueFd listed(dup(dir));
  DIR* stream = listed ? fdopendir(listed.get()) : nullptr;
  if (stream == nullptr) return errnoError(ErrorCode::kCannotWrite, "cannot list", quotedName(staging.stagingPath()));
  listed.release();
  std::vector<std::pair<std::string, unsigned char>> names;
  while (dirent* entry = readdir(stream)) {
    std::string name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name, entry->d_type);
  }
  closedir(stream);
  struct stat folder;
  if (fstat(dir, &folder) != 0) return errnoError(ErrorCode::kCannotWrite, "cannot look at", staging.stagingPath());
  for (const auto& [name, type] : names) {
    const std::string path = prefix.empty() ? name : prefix + "/" + name;
    auto found = wanted.find(path);
    if (found == wanted.end()) {
      if (Error error = staging.remove(path)) return error;
    } else if (found->second == EntryType::kFolder && isFolder(dir, name, type)) {
      UniqueFd below(openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!below) return errnoError(ErrorCode::kCannotWrite, "cannot open", quotedName(path));
      // What is mounted there is not the staged tree's to clean.
      if (isMountPoint(folder.st_dev, below.get())) {
        return {ErrorCode::kFolderRefused,
                quotedName(staging.stagingPath() + "/" + path) + " is a mount point: nothing is removed there"};
      }
      if (Error error = removeStrays(staging, wanted, below.get(), path, depth + 1)) return error;
    }
  }
  return {};
}

// The staged tree is the release exactly, or nothing is switched: kept
// files are the installed ones, which someone may have changed since the
// plan was made. Files verified as they were placed are read again only
// when their stamps moved.
Error checkStaged(Staging& staging, const Manifest& manifest, const VerifiedFiles& verified) {
  ScanShortcuts shortcuts;
  shortcuts.settled = [&](const std::string& path, const struct stat& status, ManifestEntry& entry) {
    auto found = verified.find(path);
    if (found == verified.end() || stampOf(status) != found->second.stamp) return false;
    entry.sha256 = found->second.sha256;
    return true;
  };
  std::vector<Difference> differences;
  if (Error error = compareFolder(staging.stagingPath(), manifest, differences, shortcuts)) return error;
  if (differences.empty()) return {};
  return {ErrorCode::kChanged, quotedName(staging.folder().full()) + " changed while the update ran (" +
                                   quotedName(differences.front().path) + ": " + differences.front().what +
                                   "); it is as it was, run the update again"};
}

// The marker is the update's own: a release that lists one at its top
// would have the folder claim whatever its maker chose.
Error checkNoMarker(const Manifest& manifest) {
  for (const ManifestEntry& entry : manifest.entries) {
    if (isFolderMarker(entry.path)) {
      return {ErrorCode::kReleaseDamaged, "the release " + manifest.release + " lists " + entry.path +
                                              ", the name an update keeps for its marker of the folder; it is refused"};
    }
  }
  return {};
}

// An up-to-date folder gets the marker of this release where it has
// another or none (installed before folders had one), in one step.
Error refreshMarker(const std::string& folder, const FolderClaim& claim, const ReleaseMarker& marker) {
  const FoundMarker& found = claim.marker;
  if (found.state == MarkerState::kFound && found.marker.product == marker.product &&
      found.marker.sequence == marker.sequence) {
    return {};
  }
  UniqueFd dir(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat status;
  if (!dir || fstat(dir.get(), &status) != 0) return errnoError(ErrorCode::kCannotWrite, "cannot open", folder);
  return writeMarker(dir.get(), folder, marker, status.st_uid, status.st_gid, true);
}

Error readKey(const std::string& path, MinisignPublicKey& key) {
  std::string text;
  if (Error error = readBoundedFile(path, kMaxKeyBytes, "public key", text)) return error;
  return parsePublicKey(text, key);
}

}  // namespace

Error runUpdate(const UpdateOptions& options, UpdateReport& report) {
  report = UpdateReport{};
  FolderPath place;
  if (Error error = resolveFolder(options.folder, place)) return error;
  const std::string folder = place.full();
  std::unique_ptr<StateStore> store;
  if (Error error = StateStore::open(options.stateFolder, store)) return error;
  // A dry run only reads: it goes on without the lock where the folder's
  // parent takes no lock file from this user.
  FolderLock lock;
  Error locked = lockFolder(place, options.wait, lock);
  if (locked && !(options.dryRun && locked.code() == ErrorCode::kCannotWrite)) return locked;

  // Trust first: nothing else is read before the manifest checks.
  MinisignPublicKey key;
  if (Error error = readKey(options.publicKeyPath, key)) return error;
  std::unique_ptr<Source> source;
  if (Error error = openSource(options.source, options.fetch, source)) return error;
  std::string manifestText, signatureText;
  MinisignSignature signature;
  // A publisher puts the new signature in place just before the new
  // manifest: a run that read the manifest before and the signature after
  // holds a pair that does not verify, and reads both once more.
  for (int attempt = 0;; ++attempt) {
    if (Error error = fetchSigned(*source, manifestText, signatureText, report.fetchedBytes)) return error;
    Error error = verifyManifest(manifestText, signatureText, key, report.manifest, signature);
    if (!error) break;
    if (error.code() != ErrorCode::kNotAuthentic || attempt == 1) return error;
  }
  const Manifest& manifest = report.manifest;
  if (Error error = checkNoMarker(manifest)) return error;
  if (hasExpired(manifest, options.now)) {
    return {ErrorCode::kExpired, "the release " + quotedName(manifest.release) + " has expired"};
  }

  // Whose the folder is, before anything in it is read for the plan.
  SequenceRecord record;
  if (Error error = store->readRecord(manifest.product, folder, record)) return error;
  FolderClaim claim;
  if (Error error = claimFolder(folder, manifest.product, record, *store, claim)) return error;
  Error refusal = options.adopt ? Error{} : refusalOf(claim, folder, manifest.product, options.dryRun);
  if (refusal && !options.dryRun) return refusal;
  std::optional<uint64_t> last = record.floor();
  if (std::optional<uint64_t> marked = claim.markerSequence(manifest.product); marked && (!last || *marked > *last)) {
    last = marked;
  }
  if (last && manifest.sequence < *last) {
    return {ErrorCode::kRolledBack, "release " + quotedName(manifest.release) + " has sequence " +
                                        std::to_string(manifest.sequence) + ", below " + std::to_string(*last) +
                                        ", the one " + quotedName(folder) + " was brought to"};
  }

  // Patch files are fetched only when some file is not in the folder yet.
  ScratchFolder scratch(store->path(), folder);
  if (!options.dryRun) {
    if (Error error = scratch.clearLeftover()) return error;
  }
  std::vector<ManifestEntry> installed;
  Stamps installedStamps;
  ScanShortcuts shortcuts;
  shortcuts.digested = [&](const std::string& path, const FileStamp& stamp) { installedStamps[path] = stamp; };
  if (Error error = scanInstalled(folder, manifest, installed, shortcuts)) return error;
  if (Error error = planUpdate(folder, installed, manifest, {}, report.plan)) return error;
  std::vector<std::string> patches;
  report.plannedTransfer = sumOf(report.fetchedBytes, report.plan.fetchedBytes);
  if (report.plan.fetchedBytes > 0 && !manifest.patches.empty()) {
    for (const PatchRecord& record : manifest.patches) report.plannedTransfer = sumOf(report.plannedTransfer, record.size);
    auto arriving = [&](uint64_t received) {
      if (options.progress) options.progress({report.fetchedBytes + received, report.plannedTransfer, 0, 0});
    };
    if (Error error = scratch.make()) return error;
    if (Error error = fetchPatches(*source, manifest, scratch.path(), patches, report.fetchedBytes, arriving)) {
      return error;
    }
    if (Error error = planUpdate(folder, installed, manifest, patches, report.plan)) return error;
    // What the patch files rebuild is not fetched.
    report.plannedTransfer = sumOf(report.fetchedBytes, report.plan.fetchedBytes);
  }
  report.planMade = true;
  // A folder that is not there is installed, not updated.
  report.firstInstall = installed.empty();
  if (options.dryRun) return refusal;
  const ReleaseMarker marker{manifest.product, manifest.sequence};
  const bool recorded = record.last && *record.last >= manifest.sequence && !record.pending;
  if (report.plan.upToDate()) {
    report.outcome = UpdateOutcome::kUpToDate;
    // The folder is at the release: a leftover beside it that is not this
    // user's staged tree is refused, one that cannot go is told and tried
    // again by the next run.
    if (Error error = Staging::discardLeftover(folder, manifest.product)) {
      if (error.code() == ErrorCode::kFolderRefused) return error;
      report.warnings.push_back(error.detail());
    }
    if (Error error = refreshMarker(folder, claim, marker)) report.warnings.push_back(error.detail());
    if (recorded) return {};
    return store->recordSequence(manifest.product, folder, manifest.sequence);
  }

  std::unique_ptr<Staging> staging;
  if (Error error = Staging::open(folder, marker, staging)) return error;
  report.firstInstall = staging->firstInstall();
  Stager stager(*source, *staging, manifest, patches, installedStamps, report);
  if (Error error = stager.openInstalled()) return error;
  if (staging->resumed()) {
    PathTypes wanted;
    for (const ManifestEntry& entry : manifest.entries) wanted.emplace(entry.path, entry.type);
    wanted.emplace(kFolderMarkerName, EntryType::kFile);
    if (Error error = removeStrays(*staging, wanted, staging->root(), "", 0)) return error;
  }
  if (Error error = stager.placeAll(report.plan.paths, options)) return error;
  if (Error error = stager.settleFolders()) return error;
  if (Error error = checkStaged(*staging, manifest, stager.verified())) return error;
  if (Error error = staging->sync()) return error;
  // Recorded before the switch, so that however the run ends from here on
  // no release below this one is taken for the folder.
  if (!record.floor() || *record.floor() < manifest.sequence) {
    if (Error error = store->recordPending(manifest.product, folder, record, manifest.sequence)) return error;
  }
  if (Error error = staging->switchOver()) return error;
  report.outcome = UpdateOutcome::kUpdated;
  // Should its removal fail, the next run still knows the old tree for its own.
  staging->markOld();
  if (!recorded) {
    if (Error error = store->recordSequence(manifest.product, folder, manifest.sequence)) {
      report.warnings.push_back(error.detail() + "; " + quotedName(folder) + " holds sequence " +
                                std::to_string(manifest.sequence) + " all the same, and the next run records it");
    }
  }
  // The new release is in place: that is the outcome, whatever happens to
  // the old tree. What of it cannot be removed is told, and the next run,
  // which finds it at the staging name, tries again.
  if (Error error = staging->removeOld()) report.warnings.push_back(error.detail());
  return {};
}

}  // namespace drevix::update
