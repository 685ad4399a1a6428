// The old content of a rebuild, the applier's or verify's, read from its
// file through windows kept in memory rather than held whole. Add runs move
// through the old content mostly forwards, with jumps where the new release
// moved a block, and often back to a place used a moment before; so many
// small windows, the least recently used one refilled, read each old byte a
// few times at most whatever the file's size, and a jump costs one small
// read.
#ifndef DREVIX_FORMAT_OLD_WINDOWS_H_
#define DREVIX_FORMAT_OLD_WINDOWS_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/stdio_file.h"
#include "format/tuple_runner.h"

namespace drevix {

class OldWindows final : public OldContent {
 public:
  // Small windows: a bsdiff-like entry of an 84 MiB file jumps some 30,000
  // times, and each jump reads a window.
  static constexpr size_t kWindows = 256;
  static constexpr int64_t kWindowSize = int64_t{16} << 10;

  // The first `size` bytes of `fd`, which stays open as long as this;
  // `shown` names the file in errors.
  OldWindows(int fd, int64_t size, std::string shown, int64_t windowSize = kWindowSize, size_t windows = kWindows);

  // Takes the windows' memory: kNoMemoryForOld when it cannot be had.
  Error allocate();

  // A read that fails is kOldUnreadable; a file that ends before `size`
  // changed after it was checked: kEntryMismatch.
  Error addTo(uint8_t* out, int64_t length, int64_t position) override;
  // The errno of the read that failed, for a caller that words the failure
  // its own way; 0 while none has.
  int readFailure() const { return readFailure_; }

  // Windows filled so far: how often the file was read.
  uint64_t loads() const { return loads_; }

 private:
  struct Window {
    int64_t number = -1;  // position / windowSize_ of what it holds; -1 when empty
    int64_t length = 0;
    uint64_t lastUse = 0;
  };
  Error find(int64_t number, size_t& index);
  Error load(int64_t number, size_t index);
  const uint8_t* bytesOf(size_t index) const { return bytes_.get() + index * static_cast<size_t>(windowSize_); }

  int fd_;
  int64_t size_;
  std::string shown_;
  int readFailure_ = 0;
  int64_t windowSize_;
  HeapBytes bytes_;
  std::vector<Window> windows_;  // no more than the file fills
  std::unordered_map<int64_t, size_t> held_;  // window number -> index
  size_t last_ = 0;
  uint64_t clock_ = 0;
  uint64_t loads_ = 0;
};

}  // namespace drevix

#endif  // DREVIX_FORMAT_OLD_WINDOWS_H_
