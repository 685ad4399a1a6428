// Finding the entry made for an old file: digest the old file, then walk the
// entry headers of the patch file without touching any payload.
#ifndef DREVIX_APPLIER_LOOKUP_H_
#define DREVIX_APPLIER_LOOKUP_H_

#include <cstdint>
#include <cstdio>

#include "digest/md5.h"
#include "drevix/errors.h"

namespace drevix {

// State of one scan over a patch file's entries; after a successful lookup it
// locates the found entry. A plain value: it owns nothing.
struct EntryCursor {
  int64_t entryIndex = 0;      // headers read so far; 1-based number of the current entry
  int64_t entryCount = 0;      // what the file header announces (plain reading, compared signed)
  int64_t entryOffset = 0;     // file offset of the current entry's header
  uint64_t payloadLength = 0;  // current entry's payload length (plain reading)
  Digest oldDigest;
  Digest newDigest;
  bool headerRead = false;
};

enum LookupResult : int {
  kLookupError = -1,
  kLookupNoEntry = 0,
  kLookupFound = 1,
  kLookupUpToDate = 2,
};

// nextEntry results.
inline constexpr int kEntryRead = 0;
inline constexpr int kEntriesEnd = -1;  // end of the entries, or a header cut short
inline constexpr int kEntryDamaged = -2;  // wrong magic, or an offset beyond any file position

// Reads the next entry header into the cursor. Positions `patch` itself.
int nextEntry(FILE* patch, EntryCursor& cursor);

// Looks for the entry made for the old file. On kLookupFound `cursor` holds
// the snapshot of that entry; otherwise it is not meaningful. A patch file
// or old file that is not a regular file (a FIFO, a device, a directory)
// counts as one that cannot be opened, and is refused without waiting.
LookupResult findPatchEntry(const char* oldPath, const char* patchPath, EntryCursor& cursor);

// The same, telling why a lookup fails (kLookupError): kOldUnreadable or
// kPatchDamaged, with a detail naming the file.
Error lookUpEntry(const char* oldPath, const char* patchPath, EntryCursor& cursor, LookupResult& result);

}  // namespace drevix

#endif  // DREVIX_APPLIER_LOOKUP_H_
