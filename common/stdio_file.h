// Owning handles for stdio streams and heap blocks.
#ifndef DREVIX_COMMON_STDIO_FILE_H_
#define DREVIX_COMMON_STDIO_FILE_H_

#include <cstdio>
#include <cstdlib>
#include <memory>

namespace drevix {

struct FileCloser {
  void operator()(FILE* file) const { std::fclose(file); }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;

inline FilePtr openFile(const char* path, const char* mode) { return FilePtr(std::fopen(path, mode)); }

// Closes now and reports whether the last buffered bytes reached the file.
inline bool closeFile(FilePtr& file) { return std::fclose(file.release()) == 0; }

struct FreeDeleter {
  void operator()(void* block) const { std::free(block); }
};
using HeapBytes = std::unique_ptr<unsigned char[], FreeDeleter>;

// Uninitialised heap block of `size` bytes, or null when it cannot be had.
// A size that does not fit the address space counts as not available.
inline HeapBytes allocateBytes(unsigned long long size) {
  if (size > static_cast<unsigned long long>(PTRDIFF_MAX)) return nullptr;
  return HeapBytes(static_cast<unsigned char*>(std::malloc(size > 0 ? size : 1)));
}

}  // namespace drevix

#endif  // DREVIX_COMMON_STDIO_FILE_H_
