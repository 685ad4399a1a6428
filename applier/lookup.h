// Finding the entry made for an old file: digest the old file, then walk the
// entry headers of the patch file without touching any payload.
#ifndef DREVIX_APPLIER_LOOKUP_H_
#define DREVIX_APPLIER_LOOKUP_H_

#include <cstdint>
#include <cstdio>

#include "digest/md5.h"
#include "digest/md5_pairing.h"
#include "drevix/drevix.h"
#include "drevix/errors.h"
#include "format/entry_index.h"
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

// The entry headers of a patch file as the applier's scan reads them, up to
// where it stops, for looking up many old files without walking the file
// again for each: the one index of format/entry_index.h, as scanPatchIndex
// makes it. What this adds is the applier's own: a patch file that cannot
// be opened is no error but one that holds no entry.
struct ScannedHeaders {
  bool opened = false;
  PatchIndex index;
  ScanEnd end = ScanEnd::kEnd;  // what stopped the scan
};

// Reads them. Memory grows with the number of headers, so with the file's
// size (a header takes 88 bytes of it, about twice that held).
void scanHeaders(const char* patchPath, ScannedHeaders& headers);

// lookUpEntry's answer for the patch file whose headers were scanned. With
// `pairing`, the old file is digested as its host.
Error lookUpEntry(const char* oldPath, const ScannedHeaders& headers, const char* patchPath, EntryCursor& cursor,
                  LookupResult& result, FileStamp* oldStamp = nullptr, Md5Pairing* pairing = nullptr);

}  // namespace drevix

#endif  // DREVIX_APPLIER_LOOKUP_H_
