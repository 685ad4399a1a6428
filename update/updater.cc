#include "update/updater.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/directory.h"
#include "common/error.h"
#include "common/file_stamp.h"
#include "common/mount_point.h"
#include "common/name_text.h"
#include "common/read_at.h"
#include "common/regular_file.h"
#include "common/unique_fd.h"
#include "digest/sha256.h"
#include "release/folder_marker.h"
#include "release/folder_scan.h"
#include "release/minisign.h"
#include "release/release_check.h"
#include "release/release_layout.h"
#include "update/bundle_fetch.h"
#include "update/fetch.h"
#include "update/folder_claim.h"
#include "update/folder_path.h"
#include "update/relative_path.h"
#include "update/stager.h"
#include "update/staging.h"
#include "update/tree.h"

namespace drevix::update {
namespace {

constexpr size_t kMaxKeyBytes = 4096;

// Whether the installed path could have been put there by someone else than
// the owners of the folders on its way: one of them lets its group or
// others write, and the path is not the installed folder's owner's.
// (Reached one name at a time, no link followed.)
bool plantedByOthers(int installed, const std::string& path) {
  std::vector<std::string> names;
  struct stat root;
  if (path == "." || splitRelativePath(path, names) || fstat(installed, &root) != 0) return false;
  UniqueFd dir(fcntl(installed, F_DUPFD_CLOEXEC, 0));
  bool shared = false;
  for (size_t i = 0; dir; ++i) {
    struct stat folder;
    if (fstat(dir.get(), &folder) != 0) return false;
    shared |= (folder.st_mode & (S_IWGRP | S_IWOTH)) != 0;
    if (i + 1 == names.size()) break;
    dir.reset(openat(dir.get(), names[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  }
  struct stat status;
  if (!dir || fstatat(dir.get(), names.back().c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) return false;
  return shared && status.st_uid != root.st_uid;
}

// Whether a folder on the way to `path` (the installed folder's top
// included) is one of `shared`.
bool belowShared(const std::string& path, const std::unordered_set<std::string>& shared) {
  if (shared.count(".")) return true;
  for (size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1)) {
    if (shared.count(path.substr(0, slash))) return true;
  }
  return false;
}

// A path that holds the release's content but that another user may have
// put there is placed again, by the folder's owner: left as it is, the
// release's file would be that user's. Only paths below a folder that
// others may write, as the scan found them, are looked at again.
void replacePlanted(const std::string& folder, const std::vector<ManifestEntry>& installed, const Manifest& manifest,
                    UpdatePlan& plan) {
  std::unordered_set<std::string> shared;
  for (const ManifestEntry& entry : installed) {
    if (entry.type == EntryType::kFolder && (entry.mode & (S_IWGRP | S_IWOTH))) shared.insert(entry.path);
  }
  if (shared.empty()) return;
  UniqueFd root(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!root) return;
  for (PlannedPath& planned : plan.paths) {
    const std::string& path = manifest.entries[planned.entry].path;
    if (planned.same && belowShared(path, shared) && plantedByOthers(root.get(), path)) planned.same = false;
  }
}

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
  return readAt(fd.get(), 0, reinterpret_cast<uint8_t*>(text.data()), text.size(), ErrorCode::kUnreachable,
                "cannot read back " + name + ": ");
}

// A manifest's name and its signature's, as the release folder has them.
struct ManifestNames {
  const char* manifest;
  const char* signature;
};
constexpr ManifestNames kFirstNames{kManifestName, kSignatureName};
constexpr ManifestNames kSecondNames{kManifest2Name, kSignature2Name};

// The manifest and its signature, told apart from other files: a source
// without a manifest holds no release, and a release without a signature
// is not one to trust.
Error fetchSignedInTurn(Source& source, const ManifestNames& names, std::string& manifest, std::string& signature,
                        uint64_t& fetched) {
  Error error = fetchText(source, names.manifest, kMaxManifestBytes, manifest, fetched);
  if (error.code() == ErrorCode::kNotInSource) {
    return {ErrorCode::kNotInSource, source.location() + " holds no release (it has no " + names.manifest + ")"};
  }
  if (error) return error;
  error = fetchText(source, names.signature, kMaxSignatureBytes, signature, fetched);
  if (error.code() == ErrorCode::kNotInSource) {
    return {ErrorCode::kNotAuthentic,
            source.location() + ": the release is not signed (it has no " + names.signature + ")"};
  }
  return error;
}

// Both at once, which spares a round trip; should either fail, one after
// the other again, so that what is told is what fails first.
Error fetchPair(Source& source, const ManifestNames& pair, std::string& manifest, std::string& signature,
                uint64_t& fetched) {
  std::vector<FetchJob> jobs(2);
  UniqueFd fds[2] = {UniqueFd(memfd_create("drevix-fetch", MFD_CLOEXEC)),
                     UniqueFd(memfd_create("drevix-fetch", MFD_CLOEXEC))};
  if (!fds[0] || !fds[1]) return errnoError(ErrorCode::kNoMemory, "cannot hold", pair.manifest);
  const char* names[2] = {pair.manifest, pair.signature};
  const uint64_t caps[2] = {kMaxManifestBytes, kMaxSignatureBytes};
  std::string* texts[2] = {&manifest, &signature};
  for (size_t i = 0; i < 2; ++i) {
    jobs[i].request.name = names[i];
    jobs[i].request.maxBytes = caps[i];
    jobs[i].fd = fds[i].get();
  }
  if (source.fetchAll(jobs)) {
    // A source without this manifest is told so at once: without manifest2
    // it is a release folder of before, read through manifest.
    if (jobs[0].ended && jobs[0].error.code() == ErrorCode::kNotInSource) {
      fetched += jobs[0].result.received + jobs[1].result.received;
      return {ErrorCode::kNotInSource, source.location() + " holds no release (it has no " + pair.manifest + ")"};
    }
    return fetchSignedInTurn(source, pair, manifest, signature, fetched);
  }
  for (size_t i = 0; i < 2; ++i) {
    fetched += jobs[i].result.received;
    texts[i]->resize(static_cast<size_t>(jobs[i].result.size));
    if (Error error = readAt(fds[i].get(), 0, reinterpret_cast<uint8_t*>(texts[i]->data()), texts[i]->size(),
                             ErrorCode::kUnreachable, std::string("cannot read back ") + names[i] + ": ")) {
      return error;
    }
  }
  return {};
}

// manifest2 and its signature, or, from a release folder made before
// there was one, manifest and its signature.
Error fetchSigned(Source& source, std::string& manifest, std::string& signature, uint64_t& fetched) {
  Error error = fetchPair(source, kSecondNames, manifest, signature, fetched);
  if (error.code() != ErrorCode::kNotInSource) return error;
  return fetchPair(source, kFirstNames, manifest, signature, fetched);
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
  // Where a bundle being fetched is kept between runs, beside the folder.
  std::string bundleFile() const { return wanted_ + ".bundle"; }

 private:
  std::string wanted_;
  std::string path_;  // once made
};

// The release's patch files, fetched into `scratch` and held to the
// manifest's size and SHA-256 before anything parses them; all at once.
Error fetchPatches(Source& source, const Manifest& manifest, const std::string& scratch,
                   std::vector<std::string>& paths, uint64_t& fetched,
                   const std::function<void(uint64_t arriving)>& progress) {
  const size_t count = manifest.patches.size();
  std::vector<FetchJob> jobs(count);
  std::vector<UniqueFd> fds(count);
  std::vector<std::string> made(count);
  Arrivals arrivals(count);
  for (size_t i = 0; i < count; ++i) {
    const PatchRecord& record = manifest.patches[i];
    made[i] = scratch + "/" + std::to_string(i) + ".patch";
    FetchRequest& request = jobs[i].request;
    request.name = patchPath(record.name);
    request.keptAs = quotedName(made[i]);
    request.maxBytes = record.size;
    request.size = record.size;
    request.progress = [&, i](uint64_t received) {
      uint64_t arriving = arrivals.update(i, received);
      if (progress) progress(arriving);
    };
  }
  FetchHooks hooks;
  hooks.start = [&](FetchJob& job) {
    const size_t i = static_cast<size_t>(&job - jobs.data());
    fds[i].reset(open(made[i].c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!fds[i]) return writeError("cannot make", quotedName(made[i]));
    job.fd = fds[i].get();
    return Error{};
  };
  hooks.done = [&](FetchJob& job) {
    const size_t i = static_cast<size_t>(&job - jobs.data());
    const PatchRecord& record = manifest.patches[i];
    arrivals.ended(i);
    fetched += job.result.received;
    Sha256 digest;
    uint64_t size = 0;
    if (Error error = digestOf(fds[i].get(), quotedName(made[i]), digest, size)) return error;
    fds[i].reset();
    if (size != record.size || digest != record.sha256) {
      return Error{ErrorCode::kNotAuthentic,
                   quotedName(job.request.name) + " does not have the SHA-256 the manifest gives it"};
    }
    return Error{};
  };
  if (Error error = source.fetchAll(jobs, hooks)) return error;
  paths.insert(paths.end(), made.begin(), made.end());
  return {};
}

// Removes from the staged tree what the release does not have: a run that
// died may have left anything there, the old tree included.
using PathTypes = std::unordered_map<std::string, EntryType>;

// Whether `name` in `dir` is a folder, not a link to one.
bool isFolder(int dir, const std::string& name) {
  struct stat status;
  return fstatat(dir, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(status.st_mode);
}

// A folder of a run that was killed may have its release's mode already,
// one that lets others write (a shared folder of the release): it is closed
// to everyone else before it is read, until the folders get their modes
// again at the end, and whatever is not this user's in it goes, whether the
// release has its path or not.
Error removeStrays(Staging& staging, const PathTypes& wanted, int dir, const std::string& prefix, int depth) {
  if (depth > 256) return {ErrorCode::kCannotWrite, "the staged tree is too deep"};
  struct stat folder;
  if (fstat(dir, &folder) != 0) return errnoError(ErrorCode::kCannotWrite, "cannot look at", staging.stagingPath());
  if ((folder.st_mode & 07777) != 0700 && fchmod(dir, 0700) != 0) {
    return errnoError(ErrorCode::kCannotWrite, "cannot set the mode of", quotedName(staging.stagingPath()));
  }
  std::vector<std::string> names;
  if (Error error =
          namesInFolder(dir, ErrorCode::kCannotWrite, "cannot list", quotedName(staging.stagingPath()), names)) {
    return error;
  }
  for (const std::string& name : names) {
    const std::string path = prefix.empty() ? name : prefix + "/" + name;
    auto found = wanted.find(path);
    struct stat status;
    const bool others = fstatat(dir, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 && status.st_uid != geteuid();
    if (found == wanted.end() || others) {
      if (Error error = staging.remove(path)) return error;
    } else if (found->second == EntryType::kFolder && isFolder(dir, name)) {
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
  if (Error error = readWholeFile(path, kMaxKeyBytes, "public key", text, ErrorCode::kReleaseDamaged)) return error;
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
  LockWait wait = options.wait;
  wait.cancel = options.cancel;
  Error locked = lockFolder(place, wait, lock);
  if (locked && !(options.dryRun && locked.code() == ErrorCode::kCannotWrite)) return locked;

  // Trust first: nothing else is read before the manifest checks.
  MinisignPublicKey key;
  if (Error error = readKey(options.publicKeyPath, key)) return error;
  std::unique_ptr<Source> source;
  FetchOptions fetch = options.fetch;
  if (options.cancel != nullptr) fetch.cancel = options.cancel;
  if (Error error = openSource(options.source, fetch, source)) return error;
  std::string manifestText, signatureText;
  MinisignSignature signature;
  // A publisher puts each new signature in place just before its new
  // manifest (manifest2's pair, then manifest's): a run that read a
  // manifest before and its signature after holds a pair that does not
  // verify, and reads both once more.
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
  // A bundle made for exactly this folder brings all it lacks in one
  // transfer; without one, the patch files and the objects do.
  const BundleRecord* bundle = report.plan.fetchedBytes > 0 ? bundleFor(manifest, installed) : nullptr;
  bool fromBundle = false;  // a bundle brought what the folder lacks into the scratch folder
  auto arriving = [&](uint64_t received) {
    if (options.progress) options.progress({report.fetchedBytes + received, report.plannedTransfer, 0, 0});
  };
  if (bundle) {
    report.bundleBytes = bundle->size;
    report.plannedTransfer = sumOf(report.fetchedBytes, bundle->size);
  } else if (report.plan.fetchedBytes > 0) {
    for (const PatchRecord& patch : manifest.patches) {
      report.plannedTransfer = sumOf(report.plannedTransfer, patch.size);
    }
  }
  // A dry run that finds a bundle plans from the manifest alone: it
  // fetches nothing more.
  if (bundle && !options.dryRun) {
    if (Error error = scratch.make()) return error;
    UnpackedBundle unpacked;
    if (Error error =
            fetchBundle(*source, manifest, *bundle, scratch.bundleFile(), scratch.path(), report.fetchedBytes,
                        arriving, unpacked)) {
      return error;
    }
    if (unpacked.patch) patches.push_back(*unpacked.patch);
    fromBundle = true;
    if (!patches.empty()) {
      if (Error error = planUpdate(folder, installed, manifest, patches, report.plan)) return error;
    }
    report.plannedTransfer = report.fetchedBytes;
  } else if (!options.dryRun) {
    // Part of a bundle an earlier run fetched, which this one does not take.
    unlink(scratch.bundleFile().c_str());
  }
  if (!bundle && report.plan.fetchedBytes > 0 && !manifest.patches.empty()) {
    if (Error error = scratch.make()) return error;
    if (Error error = fetchPatches(*source, manifest, scratch.path(), patches, report.fetchedBytes, arriving)) {
      return error;
    }
    if (Error error = planUpdate(folder, installed, manifest, patches, report.plan)) return error;
    // What the patch files rebuild is not fetched.
    report.plannedTransfer = sumOf(report.fetchedBytes, report.plan.fetchedBytes);
  }
  replacePlanted(folder, installed, manifest, report.plan);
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
  if (fromBundle) stager.takeUnpackedFrom(scratch.path());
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
  if (Error error = cancelCheck(options.cancel)) return error;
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
