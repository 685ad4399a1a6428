// The lookup and the application of one old file as one step, overlapped
// where that pays. For an old file that only one entry can be made for (by
// the sizes in the headers), that entry is rebuilt while the old file is
// digested on another thread, which also hashes the new content beside the
// old (Md5Pairing): the two digests then cost about the CPU of one, and on
// two cores no wall time. The rebuilt content is put in place only once the
// lookup has found that very entry for that very, unchanged file (its
// stamp); in any other case what was rebuilt is thrown away and the entry
// the lookup found, if any, is applied after it, as it always was. The
// answers are those of lookUpEntry followed by applyEntryAt.
#ifndef DREVIX_APPLIER_OVERLAP_H_
#define DREVIX_APPLIER_OVERLAP_H_

#include <cstdint>

#include "applier/apply.h"
#include "applier/lookup.h"
#include "drevix/drevix.h"
#include "drevix/errors.h"

namespace drevix {

// Old files below this size are looked up, then applied, one after the
// other: for them the digest is short (the pairing saves 8% of CPU at
// 1 MiB), and a file that is changed while such a run reads it meets the
// lookup, then the application, in the order runs have always had.
inline constexpr uint64_t kOverlapFrom = uint64_t{4} << 20;

struct LookupAndApply {
  Error lookupError;  // the lookup failed: nothing else was done
  LookupResult lookup = kLookupError;
  EntryCursor cursor;  // the entry found (kLookupFound, kLookupUpToDate)
  FileStamp oldStamp;  // as lookUpEntry gives it
  bool applied = false;  // an application ran: the lookup found an entry
  Error applyError;
  bool upToDate = false;  // the application found the old file up to date
  bool overlapped = false;  // what was put in place was rebuilt beside the lookup
};

void lookUpAndApply(const char* oldPath, const char* newPath, const char* patchPath, const ApplyProgress& progress,
                    bool sync, LookupAndApply& out, uint64_t overlapFrom = kOverlapFrom);

}  // namespace drevix

#endif  // DREVIX_APPLIER_OVERLAP_H_
