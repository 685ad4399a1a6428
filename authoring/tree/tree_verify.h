// Checking a patch file against whole releases: for every file of every old
// release whose path the new release has, what DrevixApply would make of it.
// The lookup is followed by digests; only the entries that some file would
// take are read whole and rebuilt in memory, once each.
#ifndef DREVIX_AUTHORING_TREE_TREE_VERIFY_H_
#define DREVIX_AUTHORING_TREE_TREE_VERIFY_H_

#include <cstddef>
#include <string>
#include <vector>

#include "authoring/tree/release_tree.h"

namespace drevix {

struct TreeVerifyReport {
  size_t files = 0;     // files checked
  size_t patched = 0;   // that an entry makes into the new release's file
  size_t upToDate = 0;  // that stay as they are and count as up to date
  size_t noEntry = 0;   // that find no entry and are fetched whole
  // One line per file that would end up as anything but the new release's
  // file, in the order of the pairing, then the faults of the walk over the
  // patch file ("file: ..." or "entry N: ...").
  std::vector<std::string> faults;
};

// Checks the patch file at `patchPath` for the files of `pairing`. Succeeds
// when the check could run, whatever it found; else why not (the patch file
// or an old file cannot be read, or is no patch file).
Error verifyTreePatch(const std::string& patchPath, const ReleasePairing& pairing, TreeVerifyReport& report);

}  // namespace drevix

#endif  // DREVIX_AUTHORING_TREE_TREE_VERIFY_H_
