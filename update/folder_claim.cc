/*
 * Works out who owns an installed folder and turns the answer into a refusal. claimFolder opens
 * the folder once and asks in a fixed order: the marker inside it, the product's own record,
 * emptiness, then other products' records. The first that settles it ends the search. refusalOf
 * reads only the finished claim, so it needs no disk access, and answers with an error for the two
 * owners that take --adopt to override.
 */
#include "update/folder_claim.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "common/directory.h"
#include "common/error.h"
#include "common/name_text.h"
#include "common/unique_fd.h"

namespace drevix::update {
namespace {

// True when the open folder `dir` holds nothing; kOldUnreadable when it
// cannot be listed.
Error isEmptyFolder(int dir, const std::string& shown, bool& empty) {
  std::vector<std::string> names;
  if (Error error = namesInFolder(dir, ErrorCode::kOldUnreadable, "cannot list", shown, names)) return error;
  empty = names.empty();
  return {};
}

}  // namespace

std::optional<uint64_t> FolderClaim::markerSequence(const std::string& product) const {
  // Another product's sequence number says nothing about this one, so its marker gives no number,
  // just as a missing or damaged marker does.
  if (marker.state != MarkerState::kFound || marker.marker.product != product) return std::nullopt;
  return marker.marker.sequence;
}

Error claimFolder(const std::string& folder, const std::string& product, const SequenceRecord& record,
                  const StateStore& store, FolderClaim& claim) {
  // Back to kNobody, which the early returns for a missing and for an empty folder rely on.
  claim = FolderClaim{};
  // The marker and the listing are both read through this descriptor, so they describe the same
  // folder even if the path is renamed meanwhile.
  UniqueFd dir(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir && errno == ENOENT) return {};
  if (!dir && (errno == ENOTDIR || errno == ELOOP)) {
    claim.owner = FolderOwner::kNotAFolder;
    return {};
  }
  if (!dir) return errnoError(ErrorCode::kOldUnreadable, "cannot open", folder);
  claim.marker = readMarker(dir.get());
  const std::string markerName = kFolderMarkerName;
  if (claim.marker.state == MarkerState::kFound) {
    const ReleaseMarker& found = claim.marker.marker;
    if (found.product == product) {
      claim.owner = FolderOwner::kThisProduct;
      return {};
    }
    claim.owner = FolderOwner::kOtherProduct;
    claim.otherProduct = found.product;
    claim.why = "its " + markerName + " names it, at sequence " + std::to_string(found.sequence);
    return {};
  }
  // Asked before emptiness: a recorded folder that was since emptied, or whose marker is damaged,
  // is still this product's.
  if (record.floor()) {
    claim.owner = FolderOwner::kThisProduct;
    return {};
  }
  bool empty = false;
  // A damaged marker is itself something in the folder, so only a folder without one needs
  // listing.
  if (claim.marker.state == MarkerState::kNone) {
    if (Error error = isEmptyFolder(dir.get(), folder, empty)) return error;
  }
  if (empty) return {};
  std::vector<std::string> others;
  if (Error error = store.otherProducts(product, folder, others)) return error;
  if (!others.empty()) {
    claim.owner = FolderOwner::kOtherProduct;
    claim.otherProduct = others.front();
    claim.why = "the state folder " + store.path() + " records it";
    return {};
  }
  claim.owner = FolderOwner::kUnknown;
  claim.why =
      claim.marker.state == MarkerState::kDamaged
          ? "its " + markerName + " is none an update wrote (" + claim.marker.why + ")"
          : "no " + markerName + " names the product, and the state folder " + store.path() + " has no record of it";
  return {};
}

Error refusalOf(const FolderClaim& claim, const std::string& folder, const std::string& product, bool dryRun) {
  const std::string outcome = dryRun ? "an update would refuse it: give --adopt" : "nothing was changed: give --adopt";
  if (claim.owner == FolderOwner::kUnknown) {
    return {ErrorCode::kFolderNotOurs, folder + " holds what no release of " + quotedName(product) +
                                           " is known to have put there (" + claim.why + "); " + outcome +
                                           " to take it over, removing what the release does not hold"};
  }
  if (claim.owner == FolderOwner::kOtherProduct) {
    return {ErrorCode::kOtherProduct, folder + " holds a release of " + quotedName(claim.otherProduct) + " (" +
                                          claim.why + "), not of " + quotedName(product) + "; " + outcome +
                                          " to replace it with this release, removing what the release does not hold"};
  }
  // kNotAFolder ends here too, so no error does not mean the folder can be updated.
  return {};
}

}  // namespace drevix::update
