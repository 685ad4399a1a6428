/*
 * Adds bytes of the old content onto a caller's buffer, reading them from a file descriptor into a
 * few aligned windows that share one allocation. addTo clips a run to the content and walks it in
 * pieces; for each, find picks the window holding the position, and load refills one when none
 * does. allocate has to succeed first, since find and load use the shared buffer unchecked.
 */
#include "applier/old_windows.h"

#include <algorithm>
#include <utility>

#include "common/error.h"
#include "common/read_at.h"

namespace drevix {

// Each initializer uses earlier ones, so size_, windowSize_ and count_ must stay declared in that
// order. The window shrinks to a smaller file's size but stays at least 1, as it is a divisor.
// With 1 MiB windows, 2.5 MiB of content gives 2 + 1 = 3 windows.
OldWindows::OldWindows(int fd, int64_t size, std::string shown, int64_t windowSize)
    : fd_(fd), size_(std::max<int64_t>(size, 0)), shown_(std::move(shown)),
      windowSize_(std::clamp<int64_t>(size_, 1, std::max<int64_t>(windowSize, 1))),
      count_(static_cast<size_t>(std::min<int64_t>(kWindows, size_ / windowSize_ + (size_ % windowSize_ != 0)))) {
  // Empty content comes to 0 windows; keeping one makes allocate still ask for a byte.
  count_ = std::max<size_t>(count_, 1);
}

Error OldWindows::allocate() {
  bytes_ = allocateBytes(static_cast<unsigned long long>(windowSize_) * count_);
  if (!bytes_) return {ErrorCode::kNoMemoryForOld, "not enough memory to read " + shown_};
  return {};
}

// Needs a position within the content. With windows of 100 over 250 bytes, position 230 gives
// start 200 and length 50.
Error OldWindows::load(int64_t position, size_t index) {
  Window& window = windows_[index];
  window.start = position - position % windowSize_;
  window.length = std::min(windowSize_, size_ - window.start);
  uint8_t* bytes = bytes_.get() + index * static_cast<size_t>(windowSize_);
  ++loads_;
  switch (readFully(fd_, static_cast<uint64_t>(window.start), bytes, static_cast<size_t>(window.length))) {
    case ReadOutcome::kRead: return {};
    case ReadOutcome::kEnded:
      // The slot's bytes may be partly overwritten by now, so it is marked empty and find cannot
      // match it.
      window.start = -1;
      return {ErrorCode::kEntryMismatch, shown_ + " changed while it was read"};
    case ReadOutcome::kFailed: break;
  }
  window.start = -1;
  return errnoError(ErrorCode::kOldUnreadable, "cannot read", shown_);
}

Error OldWindows::find(int64_t position, size_t& index) {
  auto holds = [position](const Window& w) { return w.start >= 0 && position >= w.start && position - w.start < w.length; };
  if (!holds(windows_[last_])) {
    auto windows = windows_.begin() + static_cast<std::ptrdiff_t>(count_);
    auto found = std::find_if(windows_.begin(), windows, holds);
    if (found == windows) {
      // A window never filled has lastUse 0 and the clock's first stamp is 1, so unused windows
      // are taken before any is evicted.
      found = std::min_element(windows_.begin(), windows,
                               [](const Window& a, const Window& b) { return a.lastUse < b.lastUse; });
      if (Error error = load(position, static_cast<size_t>(found - windows_.begin()))) return error;
    }
    last_ = static_cast<size_t>(found - windows_.begin());
  }
  windows_[last_].lastUse = ++clock_;
  index = last_;
  return {};
}

Error OldWindows::addTo(uint8_t* out, int64_t length, int64_t position) {
  if (!bytes_) return {ErrorCode::kInternal, "the windows over " + shown_ + " were never allocated"};
  // Clamp the run to the old content without forming any out-of-range sum:
  // position may be anywhere in the signed range.
  if (length <= 0 || position >= size_ || (position < 0 && position <= -length)) return {};
  // For 1000 old bytes, a run of 30 at -10 starts at index 10, and one at 985 ends at index 15.
  // Target bytes outside that range stay as they are.
  int64_t begin = position < 0 ? -position : 0;
  int64_t end = position > size_ - length ? size_ - position : length;
  for (int64_t i = begin; i < end;) {
    int64_t at = position + i;
    size_t index;
    if (Error error = find(at, index)) return error;
    const Window& window = windows_[index];
    int64_t count = std::min(end - i, window.start + window.length - at);
    const uint8_t* source = bytes_.get() + index * static_cast<size_t>(windowSize_) + (at - window.start);
    uint8_t* target = out + i;
    for (int64_t k = 0; k < count; ++k) target[k] = static_cast<uint8_t>(target[k] + source[k]);
    i += count;
  }
  return {};
}

}  // namespace drevix
