// Opening an input that must be a regular file. A FIFO would block open()
// until a writer came, and a device or directory is no content to patch.
#ifndef DREVIX_APPLIER_REGULAR_FILE_H_
#define DREVIX_APPLIER_REGULAR_FILE_H_

#include "common/stdio_file.h"

namespace drevix {

// Opens `path` for reading ("rb") when it is a regular file (a symbolic link
// to one included). Anything else is refused at once, without blocking, and
// counts as a file that cannot be opened: null with errno set. The stream
// reads through the very descriptor that was checked.
FilePtr openRegularFile(const char* path);

}  // namespace drevix

#endif  // DREVIX_APPLIER_REGULAR_FILE_H_
