/*
 * Adds bytes of the old file onto an output buffer through a small cache of windows. addTo clips a
 * run to the file and splits it at window borders, find chooses the slot for each piece, and load
 * fills a slot from the file when the window is not held. allocate must succeed first. held_ lists
 * exactly the slots whose number is not negative, and load keeps the two in step.
 */
#include "format/old_windows.h"

#include <algorithm>
#include <cerrno>
#include <utility>

#include "common/error.h"
#include "common/read_at.h"

namespace drevix {

OldWindows::OldWindows(int fd, int64_t size, std::string shown, int64_t windowSize, size_t windows)
    : fd_(fd), size_(std::max<int64_t>(size, 0)), shown_(std::move(shown)),
      windowSize_(std::clamp<int64_t>(size_, 1, std::max<int64_t>(windowSize, 1))) {
  // Rounds up: 70001 bytes in windows of 4096 fill 18. The lower bound of 1 keeps windows_[0]
  // valid for an empty file.
  int64_t filled = size_ / windowSize_ + (size_ % windowSize_ != 0);
  windows_.resize(static_cast<size_t>(std::clamp<int64_t>(filled, 1, static_cast<int64_t>(std::max<size_t>(windows, 1)))));
}

Error OldWindows::allocate() {
  bytes_ = allocateBytes(static_cast<unsigned long long>(windowSize_) * windows_.size());
  if (!bytes_) return {ErrorCode::kNoMemoryForOld, "not enough memory to read " + shown_};
  held_.reserve(windows_.size());
  return {};
}

Error OldWindows::load(int64_t number, size_t index) {
  Window& window = windows_[index];
  // The slot is given up before the read, so a read that fails halfway leaves it empty rather than
  // labelled with its former window.
  if (window.number >= 0) held_.erase(window.number);
  window.number = -1;
  int64_t start = number * windowSize_;
  // The last window may be short: number 17 of 70001 bytes in windows of 4096 holds 369.
  window.length = std::min(windowSize_, size_ - start);
  ++loads_;
  switch (readFully(fd_, static_cast<uint64_t>(start), bytes_.get() + index * static_cast<size_t>(windowSize_),
                    static_cast<size_t>(window.length))) {
    case ReadOutcome::kRead:
      window.number = number;
      held_[number] = index;
      return {};
    case ReadOutcome::kEnded: return {ErrorCode::kEntryMismatch, shown_ + " changed while it was read"};
    case ReadOutcome::kFailed: break;
  }
  // Saved before the message is built, since later calls may change errno.
  readFailure_ = errno;
  return errnoError(ErrorCode::kOldUnreadable, "cannot read", shown_);
}

Error OldWindows::find(int64_t number, size_t& index) {
  if (windows_[last_].number != number) {
    auto held = held_.find(number);
    if (held != held_.end()) {
      last_ = held->second;
    } else {
      // A slot never used has lastUse 0 and clock_ hands out values from 1, so unused slots are
      // filled before a held window is dropped.
      auto oldest = std::min_element(windows_.begin(), windows_.end(),
                                     [](const Window& a, const Window& b) { return a.lastUse < b.lastUse; });
      size_t slot = static_cast<size_t>(oldest - windows_.begin());
      if (Error error = load(number, slot)) return error;
      last_ = slot;
    }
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
  // Bytes of out that fall outside the old content stay as they are. With size 5, position -3 and
  // length 10, begin is 3 and end is 8, so out[3] to out[7] get the five old bytes.
  int64_t begin = position < 0 ? -position : 0;
  int64_t end = position > size_ - length ? size_ - position : length;
  for (int64_t i = begin; i < end;) {
    int64_t at = position + i;
    size_t index;
    if (Error error = find(at / windowSize_, index)) return error;
    int64_t offset = at - windows_[index].number * windowSize_;
    int64_t count = std::min(end - i, windows_[index].length - offset);
    const uint8_t* source = bytesOf(index) + offset;
    uint8_t* target = out + i;
    // The sum wraps modulo 256, so a difference byte of 0xFF lowers the old byte by one.
    for (int64_t k = 0; k < count; ++k) target[k] = static_cast<uint8_t>(target[k] + source[k]);
    i += count;
  }
  return {};
}

}  // namespace drevix
