// The old content of an application, read from its file through a few
// windows rather than held whole. Add runs move through the old content
// mostly forwards, with jumps where the new release moved a block, so a
// handful of windows, the least recently used one refilled, read each old
// byte about once whatever the file's size.
#ifndef DREVIX_APPLIER_OLD_WINDOWS_H_
#define DREVIX_APPLIER_OLD_WINDOWS_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "common/stdio_file.h"
#include "format/tuple_runner.h"

namespace drevix {

class OldWindows final : public OldContent {
 public:
  static constexpr size_t kWindows = 4;
  static constexpr int64_t kWindowSize = int64_t{1} << 20;

  // The first `size` bytes of `fd`, which stays open as long as this;
  // `shown` names the file in errors.
  OldWindows(int fd, int64_t size, std::string shown, int64_t windowSize = kWindowSize);

  // Takes the windows' memory: kNoMemoryForOld when it cannot be had.
  Error allocate();

  // A read that fails is kOldUnreadable; a file that ends before `size`
  // changed after it was checked: kEntryMismatch.
  Error addTo(uint8_t* out, int64_t length, int64_t position) override;

  // Windows filled so far: how often the file was read.
  uint64_t loads() const { return loads_; }

 private:
  struct Window {
    int64_t start = -1;
    int64_t length = 0;
    uint64_t lastUse = 0;
  };
  Error find(int64_t position, size_t& index);
  Error load(int64_t position, size_t index);

  int fd_;
  int64_t size_;
  std::string shown_;
  int64_t windowSize_;
  size_t count_;  // no more windows than the file fills
  HeapBytes bytes_;
  std::array<Window, kWindows> windows_{};
  size_t last_ = 0;
  uint64_t clock_ = 0;
  uint64_t loads_ = 0;
};

}  // namespace drevix

#endif  // DREVIX_APPLIER_OLD_WINDOWS_H_
