// Carrying out an update's plan into the staged tree: folders, the files
// the installed folder keeps, those the patch files rebuild (on worker
// threads) and those fetched whole, each held to the manifest's SHA-256 as
// it is placed. The run of an update (update/updater.h) makes one Stager
// per staged tree, and switches the tree in only once it checks whole.
#ifndef DREVIX_UPDATE_STAGER_H_
#define DREVIX_UPDATE_STAGER_H_

#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/file_stamp.h"
#include "common/unique_fd.h"
#include "digest/sha256.h"
#include "drevix/errors.h"
#include "release/compressed_objects.h"
#include "release/manifest.h"
#include "update/fetch.h"
#include "update/staging.h"
#include "update/update_plan.h"
#include "update/updater.h"

namespace drevix::update {

// The stamps of installed files, by path, as they were digested for the plan.
using Stamps = std::unordered_map<std::string, FileStamp>;

// A staged file whose content was verified when it was placed, and its
// stamp from then: while the stamp stays, the content does.
struct Verified {
  FileStamp stamp;
  Sha256 sha256;
};
using VerifiedFiles = std::unordered_map<std::string, Verified>;

// The digest and size of what `fd` holds, from its start; `shown` names it
// in the error.
Error digestOf(int fd, const std::string& shown, Sha256& digest, uint64_t& size);

// The bytes of a batch's transfers under way, for progress: each job's
// received so far, added up.
class Arrivals {
 public:
  explicit Arrivals(size_t jobs) : received_(jobs, 0) {}
  // Job `job` has received `received` bytes: the total under way.
  uint64_t update(size_t job, uint64_t received) {
    total_ += received - received_[job];
    received_[job] = received;
    return total_;
  }
  // Job `job` ended: its bytes are counted elsewhere from now on.
  void ended(size_t job) { update(job, 0); }

 private:
  std::vector<uint64_t> received_;
  uint64_t total_ = 0;
};

// One run of carrying out a plan into the staged tree. `report` takes the
// counts of kept, rebuilt and fetched files and the bytes fetched.
class Stager {
 public:
  // `installedStamps` are the stamps of the installed files as they were
  // digested for the plan; `patches` the paths of the fetched patch files.
  Stager(Source& source, Staging& staging, const Manifest& manifest, const std::vector<std::string>& patches,
         const Stamps& installedStamps, UpdateReport& report)
      : source_(source),
        staging_(staging),
        manifest_(manifest),
        patches_(patches),
        installedStamps_(installedStamps),
        report_(report) {}

  // Contents a bundle unpacked into `scratch` (as objects/ab/cdef..., each
  // held to its digest as it was written) are moved or copied from there
  // before anything is fetched from the source.
  void takeUnpackedFrom(const std::string& scratch) { unpacked_ = scratch; }

  // Opens the installed folder, whose owner the new files take; before
  // anything else.
  Error openInstalled();

  // Carries out the plan: folders first; then the files an entry rebuilds,
  // on worker threads, while this thread places the rest in order; last,
  // what a rebuild could not make is fetched. Rebuilding is the CPU's work
  // (decompressing, digesting) and fetching the network's, so they overlap.
  Error placeAll(const std::vector<PlannedPath>& paths, const UpdateOptions& options);

  // Folders get their modes last, deepest first, once all they hold is there.
  // The marker is owned as the folder's root.
  Error settleFolders();

  // The staged files known to hold the release's content while their stamps stay.
  const VerifiedFiles& verified() const { return verified_; }

 private:
  class Progress;

  // Places the path, or adds it to `fetched` when it is to be fetched.
  Error placeOne(const PlannedPath& planned, std::vector<const ManifestEntry*>& fetched);
  // Fetches the files whole from the release's objects, each content once
  // (the other paths that hold it get it from the first), several at once.
  // Each path fetched is told done when `tell` (those a rebuild could not
  // make were told already).
  Error fetchWhole(const std::vector<const ManifestEntry*>& wanted, bool tell);
  Error placeFetched(const std::vector<const ManifestEntry*>& same, bool tell);
  Error rebuildOne(const PlannedPath& planned, char& made);
  FileAttributes attributesFor(const ManifestEntry& wanted) const;
  Error keep(const std::string& source, const ManifestEntry& wanted, const FileAttributes& attributes);
  Error settleWritten(const ManifestEntry& wanted, const FileAttributes& attributes);
  bool rebuilt(const PlannedPath& planned, const ManifestEntry& wanted);
  // What of `wanted` the staged tree holds from an earlier run: true in
  // `whole` when it is the release's file, else the bytes to resume from.
  Error heldAlready(const ManifestEntry& wanted, bool& whole, uint64_t& resumeFrom);
  // Puts the content of `wanted` in its staged file from what a bundle
  // unpacked: `taken` false when the bundle did not hold it.
  Error takeUnpacked(const ManifestEntry& wanted, bool& taken);
  // The index of the release's compressed objects, fetched once and held to
  // the manifest before it is read; empty when the manifest names none.
  Error readCompressedIndex();
  // The compressed copy `object` of `wanted`, fetched into `from`: held to
  // the index's SHA-256, then decompressed into the staged file.
  Error unpack(const ManifestEntry& wanted, const CompressedObject& object, const std::string& name, int from);

  Source& source_;
  std::string unpacked_;  // the scratch folder a bundle was unpacked into, if any
  Staging& staging_;
  const Manifest& manifest_;
  const std::vector<std::string>& patches_;
  const Stamps& installedStamps_;
  UpdateReport& report_;
  UniqueFd installed_;
  FileAttributes owner_;
  Progress* progress_ = nullptr;  // while placeAll runs
  std::mutex mutex_;              // for what workers change: verified_ and the rebuilt count
  VerifiedFiles verified_;
  bool indexRead_ = false;
  CompressedIndex index_;
};

}  // namespace drevix::update

#endif  // DREVIX_UPDATE_STAGER_H_
