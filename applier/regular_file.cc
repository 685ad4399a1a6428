/*
 * Opens without blocking, checks the type on the open descriptor, then restores blocking mode
 * before wrapping it in a stream.
 */
#include "applier/regular_file.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "common/unique_fd.h"

namespace drevix {

FilePtr openRegularFile(const char* path) {
  // Without O_NONBLOCK, opening a FIFO waits for a writer.
  UniqueFd fd(open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return nullptr;
  struct stat status;
  if (fstat(fd.get(), &status) != 0) return nullptr;
  if (!S_ISREG(status.st_mode)) {
    errno = S_ISDIR(status.st_mode) ? EISDIR : EINVAL;
    return nullptr;
  }
  int flags = fcntl(fd.get(), F_GETFL);
  if (flags < 0 || fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return nullptr;
  FilePtr file(fdopen(fd.get(), "rb"));
  // The stream now owns the descriptor; without the release both would close it.
  if (file) fd.release();
  return file;
}

}  // namespace drevix
