// Finding the entry made for an old file: digest the old file, then walk the
// entry headers of the patch file without touching any payload.
#ifndef DREVIX_APPLIER_LOOKUP_H_
#define DREVIX_APPLIER_LOOKUP_H_

#include <cstdint>
#include <cstdio>

#include "digest/md5.h"
#include "drevix/drevix.h"
#include "drevix/errors.h"
#include "format/entry_walk.h"

namespace drevix {

enum LookupResult : int {
  kLookupError = -1,
  kLookupNoEntry = 0,
  kLookupFound = 1,
  kLookupUpToDate = 2,
};

// Looks for the entry made for the old file. On kLookupFound `cursor` holds
// the snapshot of that entry; otherwise it is not meaningful. A patch file
// or old file that is not a regular file (a FIFO, a device, a directory)
// counts as one that cannot be opened, and is refused without waiting.
LookupResult findPatchEntry(const char* oldPath, const char* patchPath, EntryCursor& cursor);

// The same, telling why a lookup fails (kLookupError): kOldUnreadable or
// kPatchDamaged, with a detail naming the file. `oldStamp`, when given, is
// set to the stamp of the old file that was digested, or left all zero when
// the file changed while it was digested.
Error lookUpEntry(const char* oldPath, const char* patchPath, EntryCursor& cursor, LookupResult& result,
                  FileStamp* oldStamp = nullptr);

}  // namespace drevix

#endif  // DREVIX_APPLIER_LOOKUP_H_
