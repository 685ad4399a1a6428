// Checking a patch file: its structure, every entry's streams and tuples,
// and, given old files, that each entry made for one of them rebuilds
// exactly the content its new digest names.
//
// Patch files come from anywhere, so nothing read from one is trusted: the
// streams are decoded a piece at a time and never beyond what the entry's
// newSize allows, and a newSize that cannot be held in memory is a fault.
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

namespace drevix {

struct VerifyReport {
  uint64_t entries = 0;  // entries found (and checked)
  uint64_t rebuilt = 0;  // entries rebuilt from an old file and found exact
  // One line per fault: "file: ...", "entry N: ..." or "OLD: ..." for an old
  // file that no entry is made for.
  std::vector<std::string> faults;
};

// Checks the patch file at `path`. With `oldPaths`, rebuilds in memory the
// first entry made for each of them (the one the applier would take) and
// compares the result with its newDigest. Returns an empty string when the
// check could run, whatever it found; else why not (a file cannot be read,
// or `path` is not a patch file at all).
std::string verifyPatchFile(const std::string& path, const std::vector<std::string>& oldPaths, VerifyReport& report);

// Checks one entry of the patch file open as `fd` as verifyPatchFile does,
// rebuilding it from the old file at `oldPath`, which holds `oldSize` bytes.
// Faults go to `report.faults`; an exact rebuild counts in `report.rebuilt`.
// Returns an empty string, or why the old file cannot be read.
std::string verifyEntryFrom(int fd, const IndexedEntry& entry, const std::string& oldPath, uint64_t oldSize,
                            VerifyReport& report);

}  // namespace drevix

#endif  // DREVIX_AUTHORING_PATCHFILE_VERIFY_H_
