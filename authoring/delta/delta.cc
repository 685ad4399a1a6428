/*
 * Writes tuples out as control bytes, and replays their moves over the old content to name the
 * first tuple that breaks its bounds or overflows.
 */
#include "authoring/delta/delta.h"

#include <cstdint>

namespace drevix {

std::vector<uint8_t> encodeControlStream(const std::vector<ControlTuple>& tuples) {
  std::vector<uint8_t> bytes(tuples.size() * kControlTupleSize);
  for (size_t i = 0; i < tuples.size(); ++i) encodeControlTuple(tuples[i], bytes.data() + i * kControlTupleSize);
  return bytes;
}

std::string addRunOutsideOld(const std::vector<ControlTuple>& tuples, int64_t oldSize) {
  int64_t oldPosition = 0;
  for (size_t i = 0; i < tuples.size(); ++i) {
    const ControlTuple& t = tuples[i];
    auto name = [i] { return "tuple " + std::to_string(i + 1); };
    if (t.addLength < 0) return name() + " has a negative add length";
    // Tuples may come from a damaged entry: no sum may wrap.
    if (oldPosition < 0 || oldPosition > oldSize || t.addLength > oldSize - oldPosition) {
      int64_t end = 0;
      bool wraps = __builtin_add_overflow(oldPosition, t.addLength, &end);
      return name() + " adds to old bytes [" + std::to_string(oldPosition) + ", " +
             (wraps ? "beyond" : std::to_string(end)) + "), outside [0, " + std::to_string(oldSize) + ")";
    }
    int64_t step = 0;
    // The add length and old position are at least 0 here, so if the inner sum overflows, the full
    // one would too. The resulting position is held against the old content only when the next
    // tuple is looked at, so the last tuple may seek outside it.
    if (__builtin_add_overflow(t.addLength, t.oldSeek, &step) ||
        __builtin_add_overflow(oldPosition, step, &oldPosition)) {
      return name() + " moves the old position beyond the 64-bit range";
    }
  }
  return {};
}

}  // namespace drevix
