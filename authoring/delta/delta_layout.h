// Turning a path of runs into what the patch format stores: tuples, the
// difference bytes of the add runs and the bytes of the extra runs.
#ifndef DREVIX_AUTHORING_DELTA_DELTA_LAYOUT_H_
#define DREVIX_AUTHORING_DELTA_DELTA_LAYOUT_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "authoring/delta/content_pair.h"
#include "authoring/delta/delta.h"
#include "format/stream_codec.h"

namespace drevix {

// `runs` with every add run cut to the old bytes it faces that exist; what
// faces none becomes extra runs. The format lets an add run reach past the
// old content (nothing is added there), but strict readers refuse that.
std::vector<Run> insideOld(const ContentPair& pair, const std::vector<Run>& runs);

// A tuple is an add run and the extra run after it. The old position starts
// at 0, so a path whose first add run faces old bytes elsewhere begins with
// a tuple that only moves it. Without `withDifferences` the difference
// stream is left empty (for measuring the other two). Add runs are laid out
// as insideOld() cuts them.
Delta deltaOf(const ContentPair& pair, const std::vector<Run>& runs, bool withDifferences = true);

// Streams of one path compressed exactly as its entry holds them, those a
// measurement compressed so: the entry takes them instead of compressing
// them again. Empty when not compressed (a stream never is).
struct CompressedStreams {
  std::vector<uint8_t> control;
  std::vector<uint8_t> difference;
  std::vector<uint8_t> extra;
};

// Bytes the three streams take compressed (0 when compression fails). Once
// they are known to take more than `ceiling`, the streams left are not
// compressed and the size returned is only some size above it. `keep`, when
// given, receives the control and extra streams it compressed; the
// difference stream is compressed otherwise, only to be measured.
size_t payloadSize(const Delta& delta, size_t ceiling = SIZE_MAX, CompressedStreams* keep = nullptr);

// The difference stream of deltaOf(pair, runs) compressed whole and appended
// to `out`, its bytes made a piece at a time as they are compressed instead
// of held: it is as long as the new content and mostly zeros. Fails as the
// stream writer does.
Error compressDifferences(const ContentPair& pair, const std::vector<Run>& runs, std::vector<uint8_t>& out,
                          StreamTuning tuning = StreamTuning::kStored);

// payloadSize(deltaOf(pair, runs), ceiling), without holding the difference
// stream. With `keep`, every stream it compresses is compressed as the entry
// holds it and left there, the difference stream too (its compression is
// then the slower one for some streams).
size_t payloadSize(const ContentPair& pair, const std::vector<Run>& runs, size_t ceiling = SIZE_MAX,
                   CompressedStreams* keep = nullptr);

}  // namespace drevix

#endif  // DREVIX_AUTHORING_DELTA_DELTA_LAYOUT_H_
