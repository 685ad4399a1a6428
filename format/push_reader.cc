/*
 * Feeds a decoder from a file and hands out decoded bytes on demand. The constructor turns the
 * place into a file and a start position, the codec's class then reports its setup through refuse
 * or started, and read alternates fetch and decode until the output is full, the stream ends or
 * something fails. What went wrong stays in the members, and fault and error judge it afterwards.
 */
#include "format/push_reader.h"

#include <sys/types.h>

#include <climits>

#include "format/windowed_file.h"

namespace drevix {
namespace {

constexpr size_t kRegionWindow = 65536;
constexpr size_t kInputBlock = 16384;

}  // namespace

PushReader::PushReader(const char* codec, const StreamPlace& place) : codec_(codec) {
  switch (place.kind) {
    case StreamPlace::Kind::kShared:
      file_ = place.file;
      resume_ = place.start;
      break;
    case StreamPlace::Kind::kWindow:
      window_ = openWindowedFile(place.fd, 1, kRegionWindow);
      file_ = window_.get();
      resume_ = place.start;
      break;
    case StreamPlace::Kind::kRegion:
      // Subtracting from INT64_MAX keeps the test itself from overflowing: a start of INT64_MAX -
      // 5 leaves room for a length of 5, and 6 is refused.
      if (place.regionStart > static_cast<uint64_t>(INT64_MAX) ||
          place.regionLength > static_cast<uint64_t>(INT64_MAX) - place.regionStart) {
        readFault_ = {ErrorCode::kPatchUnreadable, "offset beyond the end of the file"};
        return;
      }
      resume_ = static_cast<int64_t>(place.regionStart);
      regionEnd_ = static_cast<int64_t>(place.regionStart + place.regionLength);
      window_ = openWindowedFile(place.fd, 1, kRegionWindow, place.regionStart + place.regionLength, &readFault_);
      file_ = window_.get();
      break;
  }
  // Not tested: a failed positioning shows as a failed or short read.
  if (window_) fseeko(file_, resume_, SEEK_SET);
  input_.resize(kInputBlock);
}

void PushReader::started(bool ok, bool noMemory) {
  if (file_ != nullptr && ok) return;
  openFailed_ = true;
  // A missing file counts as lack of memory here, but a region refused by the constructor has set
  // readFault_, which fault and error look at first.
  stop_ = file_ == nullptr || noMemory ? Step::kNoMemory : Step::kDamaged;
}

void PushReader::refuse(Step why) {
  // The first reason stays; a later one does not replace it.
  if (stop_ == Step::kGoesOn) stop_ = why;
}

bool PushReader::fetch() {
  // Others may move a shared file between two fetches, so each one returns to resume_ and saves
  // the new position after reading. A window opened here is read straight on.
  if (!window_ && fseeko(file_, resume_, SEEK_SET) != 0) {
    inputEnded_ = true;
    return false;
  }
  inputAt_ = 0;
  inputHeld_ = std::fread(input_.data(), 1, input_.size(), file_);
  if (!window_) resume_ = ftello(file_);
  if (inputHeld_ == 0) inputEnded_ = true;
  return inputHeld_ > 0;
}

size_t PushReader::read(uint8_t* out, size_t size) {
  uint8_t* next = out;
  uint8_t* end = out + size;
  while (next < end && stop_ == Step::kGoesOn && !ended_ && readFault_.ok()) {
    // A new block is fetched only when the last is used up. Once input has ended, decode still
    // runs with an empty range, because the decoder may hold output it has not yet given.
    if (inputAt_ == inputHeld_ && !inputEnded_) fetch();
    const uint8_t* in = input_.data() + inputAt_;
    const uint8_t* inEnd = input_.data() + inputHeld_;
    const uint8_t* inBefore = in;
    uint8_t* outBefore = next;
    Step step = decode(in, inEnd, next, end);
    inputAt_ = static_cast<size_t>(in - input_.data());
    if (step == Step::kEnd) {
      ended_ = true;
      // A region must end with its stream: bytes left in the block, or a file position before
      // regionEnd_, mean that something follows.
      if (regionEnd_ >= 0) trailing_ = inputAt_ < inputHeld_ || ftello(file_) < regionEnd_;
      break;
    }
    if (step != Step::kGoesOn) {
      stop_ = step;
      break;
    }
    // No input left to give and none taken: the stream ends before its end.
    if (in == inBefore && next == outBefore && inputAt_ == inputHeld_ && inputEnded_) {
      cutShort_ = true;
      stop_ = Step::kDamaged;
    }
  }
  // Fewer bytes than asked for mean that the stream ended or failed; fault tells which.
  return static_cast<size_t>(next - out);
}

PushReader::Fault PushReader::fault() const {
  if (readFault_ || trailing_) return Fault::kDamaged;
  if (openFailed_) return stop_ == Step::kNoMemory ? Fault::kNoMemory : Fault::kCannotOpen;
  switch (stop_) {
    case Step::kGoesOn:
    case Step::kEnd: return Fault::kNone;
    case Step::kNoMemory: return Fault::kNoMemory;
    default: return Fault::kDamaged;
  }
}

std::string PushReader::error() const {
  std::string codec = codec_;
  if (readFault_) return "cannot be read: " + readFault_.detail();
  if (openFailed_) return "cannot start " + codec + " decoding";
  if (trailing_) return "bytes follow the end of the " + codec + " stream";
  // Has to come before the switch, because a cut stream also sets stop_ to kDamaged and would get
  // the vaguer message.
  if (cutShort_) return codec + " stream is cut short";
  switch (stop_) {
    case Step::kGoesOn:
    case Step::kEnd: return {};
    case Step::kTooLarge:
      return codec + " stream needs a window above " + std::to_string(kMaxStreamWindow >> 20) + " MiB";
    case Step::kNoMemory: return "not enough memory to decode";
    default: return codec + " data is damaged";
  }
}

}  // namespace drevix
