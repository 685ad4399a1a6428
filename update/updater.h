// Bringing an installed folder to a signed release: the whole run of
// DrevixUpdate as a library call. Trust comes first: the manifest and its
// signature are fetched under caps and verified, its expiry and sequence
// checked, before anything else is read or written. Then the plan
// (update/update_plan.h) is carried out into a staged folder beside the
// installed one, which is switched with it in one step.
#ifndef DREVIX_UPDATE_UPDATER_H_
#define DREVIX_UPDATE_UPDATER_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "drevix/errors.h"
#include "release/manifest.h"
#include "update/fetch.h"
#include "update/folder_lock.h"
#include "update/state.h"
#include "update/update_plan.h"

namespace drevix::update {

struct UpdateProgress {
  uint64_t fetchedBytes = 0;  // transferred so far, the manifest and patch files included
  uint64_t plannedBytes = 0;  // what the whole run transfers, once the plan tells it; 0 before
  size_t donePaths = 0;       // of the release's paths placed so far
  size_t totalPaths = 0;      // of all its paths, once they are being placed; 0 before
};

struct UpdateOptions {
  std::string source;         // a release folder, or a file://, http:// or https:// URL of one
  std::string folder;         // the installed folder; it need not exist yet
  std::string publicKeyPath;  // a minisign public key file
  std::string stateFolder;    // where the sequence records and locks are kept
  bool dryRun = false;        // plan only: the folder and the records stay as they are
  // Take the folder over where it is not known as the product's (see
  // update/folder_claim.h): what the release does not hold is removed.
  bool adopt = false;
  LockWait wait;              // how to meet another run on the same folder
  FetchOptions fetch;         // how the source is read, its time limits among them
  int64_t now = 0;            // seconds since the epoch, for the expiry
  // How far the run has come, told from the thread that called runUpdate
  // as bytes arrive and paths are placed.
  std::function<void(const UpdateProgress&)> progress;
  // Set by another thread to stop the run with kCancelled: checked as bytes
  // arrive, between the paths placed and before the switch, so that the
  // folder stays as it was (a staged tree the next run goes on with). Once
  // the switch is under way the run finishes. May be null.
  const std::atomic<bool>* cancel = nullptr;
};

enum class UpdateOutcome {
  kUpdated,   // the folder now holds the release (or was installed)
  kUpToDate,  // it held it already; nothing was written
  kPlanned,   // a dry run: the plan is in the report
};

struct UpdateReport {
  UpdateOutcome outcome = UpdateOutcome::kPlanned;
  Manifest manifest;
  UpdatePlan plan;
  bool firstInstall = false;
  bool planMade = false;              // `plan` is made: a dry run's, refused or not
  uint64_t fetchedBytes = 0;  // transferred, the manifest and patch files included
  // What the run transfers in all, as far as the plan can tell: the
  // manifest, and the bundle, or the patch files it needs and the files it
  // fetches whole.
  uint64_t plannedTransfer = 0;
  // The bundle made for the folder that the run takes (its file's size),
  // or 0 when none fits and the patch files and objects are fetched.
  uint64_t bundleBytes = 0;
  size_t keptFiles = 0, rebuiltFiles = 0, fetchedFiles = 0;
  // What went wrong without changing the outcome: an old tree, or what an
  // earlier run left, that could not be removed wholly (the path, the
  // cause, and where it stays); a record or marker that could not be
  // written once the folder held the release.
  std::vector<std::string> warnings;
};

// Runs the update. Errors, by what they mean to a caller:
// - trust: kNotAuthentic (the signature, a patch file or an object does not
//   match), kReleaseDamaged (the manifest, signature or key cannot be read);
// - kExpired, kRolledBack (a sequence below the folder's last, as the
//   state folder's record or the folder's marker gives it);
// - without `adopt`: kFolderNotOurs (the folder holds what no release of
//   the product is known to have put there), kOtherProduct (it holds
//   another product's release); a dry run makes its plan all the same;
// - the source: kUnreachable (a transfer past its time limit included),
//   kNotInSource, kTooLarge, kTruncated; a release without a signature is
//   kNotAuthentic;
// - the folder: kBusy (another run holds it), kFolderRefused (it cannot be
//   switched in one step: something is mounted in it, say, which is told
//   before anything is written; or what lies under the staging name is not
//   a staged tree of this user's for the product), kNoSpace, kCannotWrite,
//   kOldUnreadable, kChanged;
// - kCancelled, when `cancel` was set.
// On any error the folder is as it was, or, once switched, the new release.
// The sequence number is recorded as pending before the switch and as done
// after it; where that last record cannot be written, the run succeeds with
// a warning, the pending record standing for it until the next run. Once
// the folder is at the release, a failure to remove the old tree is a
// warning of the report, not an error.
Error runUpdate(const UpdateOptions& options, UpdateReport& report);

}  // namespace drevix::update

#endif  // DREVIX_UPDATE_UPDATER_H_
