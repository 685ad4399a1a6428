// Whose an installed folder is. An update removes or replaces what a folder
// holds only where it can show that the product put it there: the folder is
// missing or empty (a first install), or it holds a release of the product,
// known by the marker at its top (release/folder_marker.h) or by the state
// folder's record of the product and the folder. A folder belongs to one
// product: one whose marker names another product is that one's, and so is
// one the state folder records for another product only.
#ifndef DREVIX_UPDATE_FOLDER_CLAIM_H_
#define DREVIX_UPDATE_FOLDER_CLAIM_H_

#include <cstdint>
#include <optional>
#include <string>

#include "drevix/errors.h"
#include "release/folder_marker.h"
#include "update/state.h"

namespace drevix::update {

enum class FolderOwner {
  kNobody,        // missing or empty
  kThisProduct,   // its marker names the product, or the state folder records it
  kUnknown,       // it holds what no release of the product is known to have put there
  kOtherProduct,  // its marker names another product, or the state folder records one
  kNotAFolder,    // a symbolic link or a file, which staging refuses
};

struct FolderClaim {
  FolderOwner owner = FolderOwner::kNobody;
  FoundMarker marker;        // the folder's marker, as it was found
  std::string otherProduct;  // kOtherProduct
  std::string why;           // kUnknown, kOtherProduct: what tells so, for a message
  // The marker's sequence number when it names the product.
  std::optional<uint64_t> markerSequence(const std::string& product) const;
};

// Finds whose `folder` (an absolute path) is for `product`, whose record
// in `store` is `record`. kOldUnreadable when the folder cannot be read.
Error claimFolder(const std::string& folder, const std::string& product, const SequenceRecord& record,
                  const StateStore& store, FolderClaim& claim);

// What an update of a folder so claimed must refuse unless told to take it
// over: kFolderNotOurs, kOtherProduct, or nothing. The message tells what a
// dry run would meet when `dryRun`.
Error refusalOf(const FolderClaim& claim, const std::string& folder, const std::string& product, bool dryRun);

}  // namespace drevix::update

#endif  // DREVIX_UPDATE_FOLDER_CLAIM_H_
