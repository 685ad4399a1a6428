// Checking a patch file: its structure, every entry's streams and tuples,
// and, given old files, that each entry made for one of them rebuilds
// exactly the content its new digest names.
//
// Patch files come from anywhere, so nothing read from one is trusted: the
// streams are decoded a piece at a time and never beyond what the entry's
// newSize allows, and a newSize that no machine could hold is a fault, as
// it is for the applier. A rebuild reads the old file through the applier's
// windows and digests the new content as it comes, so that a check of any
// size takes a few MiB.
//
// Verify runs the applier's own tuple runner and lookup rule, the runner in
// its strict mode: what verify passes applies, and it also reports what the
// applier lets go, such as a difference byte that no tuple uses or an entry
// hidden behind an earlier one for the same old file. A patch file that
// DrevixTool writes passes both.
#ifndef DREVIX_AUTHORING_PATCHFILE_VERIFY_H_
#define DREVIX_AUTHORING_PATCHFILE_VERIFY_H_

#include <cstdint>
#include <string>
#include <vector>

#include "authoring/patchfile/patch_file.h"
#include "drevix/drevix.h"

namespace drevix {

// verifyPatchFile and VerifyReport are libdrevix's (drevix/drevix.h), over
// verifyPatch here.

// What verifyPatchFile does, for the library to call; it may throw
// std::bad_alloc, which the public function turns into kNoMemory.
Error verifyPatch(const std::string& path, const std::vector<std::string>& oldPaths, VerifyReport& report);

// Checks one entry of the patch file open as `fd` as verifyPatchFile does,
// rebuilding it from the old file at `oldPath`, which holds `oldSize` bytes.
// Faults go to `report.faults`; an exact rebuild counts in `report.rebuilt`.
// Fails only when the old file cannot be read (kOldUnreadable, or kNoMemory
// for the windows to read it through).
Error verifyEntryFrom(int fd, const IndexedEntry& entry, const std::string& oldPath, uint64_t oldSize,
                      VerifyReport& report);

// The same without an old file: the header, the streams and the tuples.
void verifyEntry(int fd, const IndexedEntry& entry, VerifyReport& report);

}  // namespace drevix

#endif  // DREVIX_AUTHORING_PATCHFILE_VERIFY_H_
