// The temporary file the new content is written to, and moving it onto the
// new path.
#ifndef DREVIX_APPLIER_TEMPFILE_H_
#define DREVIX_APPLIER_TEMPFILE_H_

#include <cstddef>

namespace drevix {

// Where every temporary file is made; mkstemp replaces the six X.
inline constexpr char kTempTemplate[] = "/tmp/DrevixXXXXXX";
inline constexpr size_t kTempPathSize = sizeof kTempTemplate;  // 18, with the NUL

// Creates a new empty file from kTempTemplate with the file-creation mask 022
// and writes its path into `path` (at least kTempPathSize bytes). Returns 0,
// or -1 with `path` unchanged and nothing created. The caller's mask is the
// same afterwards either way.
int makeTempFile(char* path);

// Puts the closed file `source` at `target`: by rename when possible, else by
// copying it into a new file beside the target and renaming that over it, so
// a failed copy never damages the target. Only when no file can be made in
// the target's directory is the target rewritten in place. Returns 0 when the
// target holds the source's content and the source is gone; -1 otherwise,
// with the source left as it was.
int moveIntoPlace(const char* source, const char* target);

}  // namespace drevix

#endif  // DREVIX_APPLIER_TEMPFILE_H_
