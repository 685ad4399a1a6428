// Rebuilding an entry's new content from the old content and the entry's
// three bzip2 streams, decoded in lock step from one open file: the tuple
// runner of format/ in the applier's (lenient) mode.
#ifndef DREVIX_APPLIER_RECONSTRUCT_H_
#define DREVIX_APPLIER_RECONSTRUCT_H_

#include <cstdint>
#include <cstdio>

#include "format/format.h"
#include "format/tuple_runner.h"

namespace drevix {

// Rebuilds the entry's new content into `sink`, adding old bytes from `old`.
// `patch` is positioned at the entry's first payload byte; it is not closed.
// Errors: kPatchDamaged (the header's lengths, the streams or the tuples),
// kPatchUnreadable (a bzip2 reader could not be opened), kNoMemory (the
// bzip2 library ran out of memory), and whatever `old` or `sink` report.
// With `ownWindows`, each stream reads the file through a window of its own
// rather than through `patch`: the same bytes in less time, for a caller
// whose `patch` is a plain file.
Error reconstructEntry(FILE* patch, const uint8_t header[kEntryHeaderSize], OldContent& old, NewSink& sink,
                       bool ownWindows = false);

enum ReconstructResult : int {
  kReconstructOk = 0,
  kReconstructCorrupt = 2,
  kReconstructCannotRead = 3,  // a bzip2 reader could not be opened
  kReconstructNoMemory = 4,    // the bzip2 library ran out of memory
};

// The same in memory: `oldContent` holds the entry's oldSize bytes and
// `newContent` has room for its newSize bytes (both sizes as the header's
// sign-magnitude reading gives them). After any result but kReconstructOk
// the new content is meaningless.
ReconstructResult reconstructNewData(FILE* patch, const uint8_t header[kEntryHeaderSize], const uint8_t* oldContent,
                                     uint8_t* newContent);

}  // namespace drevix

#endif  // DREVIX_APPLIER_RECONSTRUCT_H_
