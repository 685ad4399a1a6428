#include "format/windowed_file.h"

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

namespace drevix {
namespace {

constexpr size_t kStdioBuffer = 256;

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
  size_t recentIndex = 0;
  off64_t limit = INT64_MAX;      // nothing at or past it is read
  off64_t endOfFile = INT64_MAX;  // the limit, or less once a read comes up short
  bool failed = false;
  Error* fault = nullptr;  // where a region's read faults are told
  std::vector<Window> windows;
  char stdioBuffer[kStdioBuffer];  // given to stdio: with none, it takes 8 KiB

  // The window holding `position`, filling the least recently used one
  // when none does. Null on a read error or at the end of the file.
  Window* windowAtPosition() {
    // Readers come back to the window they used last most of the time.
    Window& recent = windows[recentIndex];
    if (position >= recent.offset && position - recent.offset < static_cast<off64_t>(recent.length)) {
      return &recent;
    }
    // A reader that has taken its stream's last bytes keeps asking at the
    // end; that must not cost another reader its window.
    if (position >= endOfFile) return nullptr;
    Window* oldest = &windows[0];
    for (Window& window : windows) {
      if (position >= window.offset && position - window.offset < static_cast<off64_t>(window.length)) {
        window.lastUse = ++clock;
        recentIndex = static_cast<size_t>(&window - windows.data());
        return &window;
      }
      if (window.lastUse < oldest->lastUse) oldest = &window;
    }
    size_t want = static_cast<size_t>(std::min<off64_t>(static_cast<off64_t>(windowSize), limit - position));
    ssize_t got;
    do {
      got = pread(fd, oldest->bytes.get(), want, position);
    } while (got < 0 && errno == EINTR);
    if (got < 0) {
      failed = true;
      if (fault) *fault = {ErrorCode::kPatchUnreadable, std::string("read failed: ") + std::strerror(errno)};
      return nullptr;
    }
    if (static_cast<size_t>(got) < want) {
      endOfFile = position + got;
      if (fault) *fault = {ErrorCode::kPatchUnreadable, "the file ends early"};
    }
    if (got == 0) return nullptr;
    oldest->offset = position;
    oldest->length = static_cast<size_t>(got);
    oldest->lastUse = ++clock;
    recentIndex = static_cast<size_t>(oldest - windows.data());
    return oldest;
  }
};

ssize_t readWindowed(void* cookie, char* buffer, size_t size) {
  auto* file = static_cast<WindowedFile*>(cookie);
  file->failed = false;
  size_t done = 0;
  while (done < size) {
    Window* window = file->windowAtPosition();
    if (window == nullptr) {
      if (file->failed && done == 0) return -1;
      break;  // end of file, or an error to report on the next call
    }
    size_t skip = static_cast<size_t>(file->position - window->offset);
    size_t available = window->length - skip;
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
    base = std::min<off64_t>(status.st_size, file->limit);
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
  return openWindowedFile(fd, windows, windowSize, INT64_MAX, nullptr);
}

FilePtr openWindowedFile(int fd, size_t windows, size_t windowSize, uint64_t end, Error* fault) {
  if (windows == 0 || windowSize == 0) return nullptr;
  std::unique_ptr<WindowedFile> file;
  try {
    file = std::make_unique<WindowedFile>();
    file->windows.resize(windows);
    for (Window& window : file->windows) window.bytes = std::make_unique<char[]>(windowSize);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  file->fd = fd;
  file->windowSize = windowSize;
  file->limit = static_cast<off64_t>(std::min<uint64_t>(end, INT64_MAX));
  file->endOfFile = file->limit;
  file->fault = fault;

  cookie_io_functions_t functions{readWindowed, nullptr, seekWindowed, closeWindowed};
  void* cookie = file.get();
  FILE* stream = fopencookie(cookie, "rb", functions);
  if (stream == nullptr) return nullptr;
  file.release();
  // A small stdio buffer: each turn of a reader refills it with a cheap copy
  // from a window, and an unbuffered stream would flush standard output on
  // every read.
  setvbuf(stream, static_cast<WindowedFile*>(cookie)->stdioBuffer, _IOFBF, kStdioBuffer);
  return FilePtr(stream);
}

}  // namespace drevix
