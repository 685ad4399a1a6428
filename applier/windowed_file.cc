/*
 * Gives a read-only stdio stream over a file descriptor, keeping several stretches of it in memory
 * so that reads jumping between a few places need not go to the file each time. Reads copy from
 * the window holding the stream's position and fill one with pread when none does; seeks only move
 * that position. Closing frees the windows but not the descriptor, which must stay open while the
 * stream is read.
 */
#include "applier/windowed_file.h"

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

namespace drevix {
namespace {

struct Window {
  off64_t offset = 0;
  size_t length = 0;
  uint64_t lastUse = 0;
  std::unique_ptr<char[]> bytes;
};

struct WindowedFile {
  int fd;
  size_t windowSize;
  off64_t position = 0;
  uint64_t clock = 0;
  std::vector<Window> windows;

  // The window holding `position`, filling the least recently used one
  // when none does. Null on a read error; a window of length 0 at the end.
  Window* windowAtPosition() {
    Window* oldest = &windows[0];
    for (Window& window : windows) {
      if (position >= window.offset && position - window.offset < static_cast<off64_t>(window.length)) {
        window.lastUse = ++clock;
        return &window;
      }
      // A window not yet filled has lastUse 0 and is taken before used ones, as the clock is
      // raised before each stamp.
      if (window.lastUse < oldest->lastUse) oldest = &window;
    }
    ssize_t got;
    do {
      got = pread(fd, oldest->bytes.get(), windowSize, position);
    } while (got < 0 && errno == EINTR);
    if (got < 0) return nullptr;
    // Windows start where the miss was, not at multiples of windowSize, so they may overlap: with
    // size 100, a miss at 250 holds 250 to 349, and stepping back to 240 is a miss again.
    oldest->offset = position;
    oldest->length = static_cast<size_t>(got);
    oldest->lastUse = ++clock;
    return oldest;
  }
};

ssize_t readWindowed(void* cookie, char* buffer, size_t size) {
  auto* file = static_cast<WindowedFile*>(cookie);
  size_t done = 0;
  while (done < size) {
    Window* window = file->windowAtPosition();
    // Bytes already copied are returned first; position stays at the failing spot, so the next
    // read tries there again.
    if (window == nullptr) return done > 0 ? static_cast<ssize_t>(done) : -1;
    size_t skip = static_cast<size_t>(file->position - window->offset);
    size_t available = window->length - skip;
    if (available == 0) break;  // end of file
    size_t take = available < size - done ? available : size - done;
    std::memcpy(buffer + done, window->bytes.get() + skip, take);
    done += take;
    file->position += static_cast<off64_t>(take);
  }
  return static_cast<ssize_t>(done);
}

int seekWindowed(void* cookie, off64_t* offset, int whence) {
  auto* file = static_cast<WindowedFile*>(cookie);
  off64_t base = 0;
  if (whence == SEEK_CUR) {
    base = file->position;
  } else if (whence == SEEK_END) {
    struct stat status;
    if (fstat(file->fd, &status) != 0) return -1;
    base = status.st_size;
  } else if (whence != SEEK_SET) {
    errno = EINVAL;
    return -1;
  }
  off64_t target;
  if (__builtin_add_overflow(base, *offset, &target) || target < 0) {
    errno = EINVAL;
    return -1;
  }
  file->position = target;
  *offset = target;
  return 0;
}

int closeWindowed(void* cookie) {
  delete static_cast<WindowedFile*>(cookie);
  return 0;
}

}  // namespace

FilePtr openWindowedFile(int fd, size_t windows, size_t windowSize) {
  if (windows == 0 || windowSize == 0) return nullptr;
  auto file = std::make_unique<WindowedFile>();
  file->fd = fd;
  file->windowSize = windowSize;
  file->windows.resize(windows);
  for (Window& window : file->windows) window.bytes = std::make_unique<char[]>(windowSize);

  cookie_io_functions_t functions{readWindowed, nullptr, seekWindowed, closeWindowed};
  FILE* stream = fopencookie(file.get(), "rb", functions);
  if (stream == nullptr) return nullptr;
  // From here closeWindowed frees the state; until the stream exists, the unique_ptr does.
  file.release();
  // The windows are the buffer; a stdio buffer on top would only copy twice.
  setvbuf(stream, nullptr, _IONBF, 0);
  return FilePtr(stream);
}

}  // namespace drevix
