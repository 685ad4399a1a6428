// Shared pieces of the fuzz harnesses: inputs as files the code under test
// can open by path, without touching the disk.
#ifndef DREVIX_FUZZ_FUZZ_UTIL_H_
#define DREVIX_FUZZ_FUZZ_UTIL_H_

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace drevix::fuzz {

// An in-memory file holding the given bytes, reachable through path().
class MemoryFile {
 public:
  MemoryFile(const char* name, const uint8_t* data, size_t size) : fd_(memfd_create(name, 0)) {
    for (size_t done = 0; fd_ >= 0 && done < size;) {
      ssize_t put = write(fd_, data + done, size - done);
      if (put <= 0) break;
      done += static_cast<size_t>(put);
    }
  }
  ~MemoryFile() {
    if (fd_ >= 0) close(fd_);
  }
  MemoryFile(const MemoryFile&) = delete;
  MemoryFile& operator=(const MemoryFile&) = delete;

  bool ok() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  std::string path() const { return "/proc/self/fd/" + std::to_string(fd_); }

 private:
  int fd_;
};

// A scratch directory under /tmp, removed when the harness exits.
inline std::string scratchDirectory(const char* pattern) {
  static std::string made;
  std::string name = pattern;
  if (mkdtemp(name.data()) == nullptr) std::abort();
  made = name;
  std::atexit([] { std::filesystem::remove_all(made); });
  return name;
}

// The old file every patch-file harness is given; the seed corpora hold
// entries made for exactly this content.
inline std::string fixedOldContent() {
  std::string content;
  for (int i = 0; i < 3000; ++i) content.push_back(static_cast<char>((i * 131 + i / 7) & 0xff));
  return content;
}

}  // namespace drevix::fuzz

#endif  // DREVIX_FUZZ_FUZZ_UTIL_H_
