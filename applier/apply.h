// Carrying out the entry that the lookup found: verify the old file, rebuild
// the new content, check it, and put it in place through a temporary file.
#ifndef DREVIX_APPLIER_APPLY_H_
#define DREVIX_APPLIER_APPLY_H_

#include <cstdint>

#include "applier/lookup.h"
#include "digest/md5.h"

namespace drevix {

// The outcome of one application; it is also the program's exit status.
enum ApplyStatus : int {
  kApplyOk = 0,
  kApplyCorrupt = 2,           // entry does not fit the old file, or is damaged
  kApplyPatchUnreadable = 3,
  kApplyOldUnreadable = 6,     // also an empty old file
  kApplyNoMemoryForOld = 7,
  kApplyNoMemoryForNew = 9,
  kApplyCannotWrite = 10,      // also an empty new content
};

// Applies the entry whose header is at cursor.entryOffset in the patch file.
// The new path is not touched unless the whole new content, checked against
// the entry's new digest, is ready to move into place.
ApplyStatus applyPatchEntry(const char* oldPath, const char* newPath, const char* patchPath,
                            const EntryCursor& cursor);

}  // namespace drevix

#endif  // DREVIX_APPLIER_APPLY_H_
