// The temporary file the new content is written to, and moving it onto the
// new path.
#ifndef DREVIX_APPLIER_TEMPFILE_H_
#define DREVIX_APPLIER_TEMPFILE_H_

#include <cstddef>
#include <string>

#include "common/signal_cleanup.h"

namespace drevix {

// Where every temporary file is made; mkstemp replaces the six X.
inline constexpr char kTempTemplate[] = "/tmp/DrevixXXXXXX";
inline constexpr size_t kTempPathSize = sizeof kTempTemplate;  // 18, with the NUL

// Creates a new empty file from kTempTemplate, mode 0600 whatever the
// file-creation mask, and writes its path into `path` (at least
// kTempPathSize bytes). Returns 0, or -1 with `path` unchanged and nothing
// created. The mask is never changed, so threads may call it at once.
int makeTempFile(char* path);

// A name for a new file beside a target: ".Drevix" and six random letters
// or digits, another at each call.
std::string siblingTempName(int attempt);

enum MoveResult : int {
  kMoved = 0,              // the target holds the source's content; the source is gone
  kMoveFailed = -1,        // the target is untouched; the source is as it was
  kMoveDamagedTarget = -2, // a rewrite in place failed: the source, the only
                           // complete copy now, is kept without set-id bits
  kMoveNotDurable = -3,    // renamed into place, but the directory could not
                           // be synced: a crash may bring the old target back
};

// Puts the closed regular file `source` at `target`. A symbolic link at the
// target is followed and stays; an existing target that is not a regular
// file is refused. On the source's file system the source is renamed; else,
// or when the rename fails, it is copied into a new file beside the target
// that is then renamed over it, so a failed copy never damages the target.
// The copy carries the source's owner, group, mode and times. Only when the
// target's directory refuses a new file for lack of permission is an
// existing target rewritten in place, keeping its own owner and mode, and
// only once room for the whole content is set aside where the file system
// can do that. Whatever is put in place is synced to the disk before it is
// renamed, and the directory after, so a crash leaves the old target or the
// new one.
// Works relative to the target's directory, so the path may be of any
// length. `owner`, when given, owns the source: its record is given up
// whenever the source is renamed, removed or kept. Without `sync`, nothing
// is synced but a rewrite in place: for a caller that syncs the whole file
// system itself before it relies on the target.
MoveResult moveIntoPlace(const char* source, const char* target, bool sync = true, OwnedTempFile* owner = nullptr);

}  // namespace drevix

#endif  // DREVIX_APPLIER_TEMPFILE_H_
