// Carrying out the entry that the lookup found: verify the old file, rebuild
// the new content, check it, and put it in place through a temporary file.
#ifndef DREVIX_APPLIER_APPLY_H_
#define DREVIX_APPLIER_APPLY_H_

#include <atomic>
#include <cstdint>
#include <functional>

#include "applier/lookup.h"
#include "digest/md5.h"
#include "digest/md5_pairing.h"
#include "drevix/drevix.h"

namespace drevix {

// The outcome of one application, as DrevixApply's exit status.
enum ApplyStatus : int {
  kApplyOk = 0,
  kApplyCorrupt = 2,           // entry does not fit the old file, or is damaged
  kApplyPatchUnreadable = 3,
  kApplyOldUnreadable = 6,     // also an empty old file
  kApplyNoMemoryForOld = 7,
  kApplyNoMemoryForNew = 9,    // also any other lack of memory once the old content is held
  kApplyCannotWrite = 10,      // also an empty new content
};

// Applies the entry whose header is at `entryOffset` in the patch file.
// The new path is not touched unless the whole new content, checked against
// the entry's new digest, is ready to move into place. The old file and the
// patch file must be regular files. `digested` is the old file's stamp when
// the lookup digested it (all zero when unknown): a file that still has it
// is not digested again, since the check of the new digest before anything
// is put in place already guards the result. The temporary file is removed
// on every failure but one: when the target had to be rewritten in place
// and that failed, it is kept as the only complete copy of the new content
// (the detail names it). `upToDate` tells a success that wrote nothing: the
// old file already had the entry's new content when it was read, since
// another run put it in place after the lookup. Without `sync`, the new
// file and its folder are not synced, for a caller that syncs the whole
// file system itself.
Error applyEntryAt(const char* oldPath, const char* newPath, const char* patchPath, int64_t entryOffset,
                   const FileStamp& digested, const ApplyProgress& progress, bool& upToDate, bool sync = true,
                   const struct Speculation* speculation = nullptr);

// An application begun before the lookup has found its entry, while the
// lookup digests the old file on another thread. The old file is not
// digested here: the rebuilt content is put in place only when `mayPlace`,
// told the stamp of the old file it was rebuilt from, says the lookup found
// this very entry for that very file; and the rebuild stops early once
// `abandon` is set. Any other end is the caller's to throw away.
// With `pairing`, the new content is digested beside the old one, through
// it as its guest.
struct Speculation {
  const std::atomic<bool>* abandon = nullptr;
  std::function<bool(const FileStamp& rebuiltFrom)> mayPlace;
  Md5Pairing* pairing = nullptr;
};

// The status DrevixApply gives an error of applyEntryAt.
ApplyStatus applyStatusOf(const Error& error);

// applyEntryAt for the entry of a lookup, as a status; an old file that is
// already up to date counts as success.
ApplyStatus applyPatchEntry(const char* oldPath, const char* newPath, const char* patchPath,
                            const EntryCursor& cursor);

}  // namespace drevix

#endif  // DREVIX_APPLIER_APPLY_H_
