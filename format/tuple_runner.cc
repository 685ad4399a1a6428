#include "format/tuple_runner.h"

#include <algorithm>

namespace drevix {
namespace {

// The room DiscardedBytes and DigestedBytes give at a time.
constexpr int64_t kPiece = 65536;

std::string tupleName(uint64_t number) { return "tuple " + std::to_string(number); }

}  // namespace

Error OldBytes::addTo(uint8_t* out, int64_t length, int64_t position) {
  // Clamp the run to the old content without forming any out-of-range sum:
  // position may be anywhere in the signed range.
  int64_t begin = 0;
  if (position < 0) {
    if (position <= -length) return {};
    begin = -position;
  }
  if (position >= size_) return {};
  int64_t end = std::min(length, size_ - position);
  const uint8_t* source = bytes_ + (position + begin);
  uint8_t* target = out + begin;
  for (int64_t i = 0, n = end - begin; i < n; ++i) target[i] = static_cast<uint8_t>(target[i] + source[i]);
  return {};
}

uint8_t* NewBytes::room(int64_t wanted, int64_t& granted) {
  granted = wanted;
  return next_;
}

Error NewBytes::commit(int64_t count) {
  next_ += count;
  return {};
}

uint8_t* DiscardedBytes::room(int64_t wanted, int64_t& granted) {
  if (scratch_.empty()) scratch_.resize(kPiece);
  granted = std::min(wanted, kPiece);
  return scratch_.data();
}

uint8_t* DigestedBytes::room(int64_t wanted, int64_t& granted) {
  if (piece_.empty()) piece_.resize(kPiece);
  granted = std::min(wanted, kPiece);
  return piece_.data();
}

Error DigestedBytes::commit(int64_t count) {
  md5_.update(piece_.data(), static_cast<size_t>(count));
  return {};
}

Error TupleRunner::run(OldContent* old, NewSink& sink) {
  old_ = old;
  sink_ = &sink;
  Error error = runTuples();
  if (!strict() || outsideError_) return error;
  checkStreams(error.ok());
  if (faults_.empty()) return error;
  return {ErrorCode::kPatchDamaged, faults_.front()};
}

Error TupleRunner::fault(const std::string& text) {
  tupleFault_ = text;
  return {ErrorCode::kPatchDamaged, text};
}

// A stream that delivered fewer bytes than asked: damaged, out of memory,
// or simply at its end, which the tuples should not have reached.
Error TupleRunner::streamFault(const StreamReader& stream, const char* what) {
  switch (stream.fault()) {
    case StreamReader::Fault::kNone:
      return fault(std::string("the tuples take more ") + what + " bytes than its stream holds");
    case StreamReader::Fault::kNoMemory:
      return {ErrorCode::kNoMemory, std::string("not enough memory to decode the ") + what + " stream"};
    default: return {ErrorCode::kPatchDamaged, std::string(what) + " stream: " + stream.error()};
  }
}

Error TupleRunner::runTuples() {
  uint8_t bytes[kControlTupleSize];
  for (uint64_t number = 1;; ++number) {
    // The applier stops as soon as the new content is complete: what
    // follows in the streams is never read.
    if (!strict() && newPosition_ >= newSize_) return {};
    size_t got = streams_.control.read(bytes, sizeof bytes);
    if (streams_.control.fault() != StreamReader::Fault::kNone) return streamFault(streams_.control, "control");
    if (got == 0 && strict()) break;
    if (got == 0) return fault("the control stream ends before the new content does");
    if (got < sizeof bytes) return fault("the control stream ends inside a tuple");
    if (Error error = runTuple(decodeControlTuple(bytes), number)) return error;
  }
  if (newPosition_ != newSize_) {
    return fault("the tuples end at byte " + std::to_string(newPosition_) + ", not at newSize " +
                 std::to_string(newSize_));
  }
  return {};
}

Error TupleRunner::runTuple(const ControlTuple& tuple, uint64_t number) {
  // Verify names a negative run before anything is read for the tuple; the
  // applier finds the extra run's only once the add run is in place.
  if (tuple.addLength < 0 || (strict() && tuple.extraLength < 0)) {
    return fault(tupleName(number) + " has a negative length");
  }
  if (tuple.addLength > newSize_ - newPosition_) return fault(tupleName(number) + ": its add run reaches past newSize");
  if (Error error = take(streams_.difference, tuple.addLength, true, "difference")) return error;
  newPosition_ += tuple.addLength;

  if (tuple.extraLength < 0) return fault(tupleName(number) + " has a negative length");
  if (tuple.extraLength > newSize_ - newPosition_) {
    return fault(tupleName(number) + ": its extra run reaches past newSize");
  }
  if (Error error = take(streams_.extra, tuple.extraLength, false, "extra")) return error;
  newPosition_ += tuple.extraLength;

  // The old position moves by addLength + oldSeek, summed exactly: a move
  // that comes back into range is no fault even where its add run alone
  // would leave it.
  __int128 move = static_cast<__int128>(tuple.addLength) + tuple.oldSeek;
  if (__builtin_add_overflow(oldPosition_, move, &oldPosition_)) {
    return fault(tupleName(number) + " moves the old position beyond the 64-bit range");
  }
  return {};
}

// Takes `length` bytes of `stream` as the next new bytes, adding old bytes
// to them for an add run.
Error TupleRunner::take(StreamReader& stream, int64_t length, bool addOld, const char* what) {
  for (int64_t done = 0; done < length;) {
    int64_t granted = 0;
    uint8_t* out = sink_->room(length - done, granted);
    if (stream.read(out, static_cast<size_t>(granted)) < static_cast<size_t>(granted)) return streamFault(stream, what);
    int64_t position;
    // Past 2^63 no old content has a byte to add.
    Error error;
    if (addOld && old_ && !__builtin_add_overflow(oldPosition_, done, &position)) {
      error = old_->addTo(out, granted, position);
    }
    if (!error) error = sink_->commit(granted);
    if (error) {
      outsideError_ = true;
      return error;
    }
    done += granted;
  }
  return {};
}

// A valid control stream rarely holds more than a tuple per new byte; past
// that, looking on for damage only costs time.
uint64_t TupleRunner::controlLimit() const {
  uint64_t tuples = static_cast<uint64_t>(newSize_) + 1;
  return tuples > (uint64_t{1} << 62) / kControlTupleSize ? uint64_t{1} << 62 : tuples * kControlTupleSize;
}

void TupleRunner::checkStreams(bool tuplesHold) {
  const struct {
    StreamReader& stream;
    const char* name;
  } streams[] = {{streams_.control, "control"}, {streams_.difference, "difference"}, {streams_.extra, "extra"}};
  uint64_t newSize = static_cast<uint64_t>(newSize_);
  if (tuplesHold) {
    for (const auto& s : {streams[1], streams[2]}) {
      if (s.stream.skipRest(newSize) > 0 && s.stream.error().empty()) {
        faults_.push_back(std::string("the ") + s.name + " stream holds bytes that no tuple takes");
      }
    }
  } else {
    // Still find out whether the streams themselves are whole: a damaged
    // stream is the likelier cause of a tuple fault.
    streams_.control.skipRest(controlLimit());
    streams_.difference.skipRest(newSize);
    streams_.extra.skipRest(newSize);
  }
  for (const auto& s : streams) {
    if (!s.stream.error().empty()) faults_.push_back(std::string(s.name) + " stream: " + s.stream.error());
  }
  if (!tupleFault_.empty()) faults_.push_back(tupleFault_);
}

}  // namespace drevix
