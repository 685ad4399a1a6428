// Deltas of large contents that are nearly the same, made while reading both
// in pieces: memory follows the old content's block index (a sixteenth to an
// eighth of its size), not the contents.
//
// The old content is hashed in fixed blocks; the new content is read once,
// front to back, and follows one old diagonal as long as it stays equal
// (a changed byte here and there included), looking a new one up by its
// rolled hash where it stops. There is no suffix sorting and no cost model,
// so the delta is only as good as the pair is close: the caller sets how
// many open bytes it accepts and makes the delta otherwise when told so.
#ifndef DREVIX_AUTHORING_DELTA_STREAM_DELTA_H_
#define DREVIX_AUTHORING_DELTA_STREAM_DELTA_H_

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "authoring/delta/compute_delta.h"
#include "drevix/errors.h"
#include "format/format.h"

namespace drevix {

// Reads `size` bytes at `offset` into `out`; fails with the reader's Error,
// which streamDelta returns as it is.
using ReadAtFn = std::function<Error(uint64_t offset, uint8_t* out, size_t size)>;

struct StreamedContent {
  int64_t size = 0;
  ReadAtFn read;
};

// A delta whose difference bytes are already compressed (a whole bzip2
// stream); tuples and extra bytes are as in Delta.
struct StreamedDelta {
  std::vector<ControlTuple> tuples;
  std::vector<uint8_t> compressedDifference;
  std::vector<uint8_t> extra;
  int64_t openBytes = 0;  // extra bytes and changed bytes of add runs
};

// Makes the delta. The old content is read once from start to end, then
// wherever matches lead; the new content once from start to end, in order,
// so a reader may digest what it serves. Sets `close` false and stops as
// soon as more than `openLimit` new bytes are open; the delta is then
// incomplete. Fails with a reader's Error, kInternal when the compressor
// fails, kInvalidArgument for a negative size.
Error streamDelta(const StreamedContent& oldContent, const StreamedContent& newContent, int64_t openLimit,
                  StreamedDelta& delta, bool& close, const ProgressFn& progress = {});

}  // namespace drevix

#endif  // DREVIX_AUTHORING_DELTA_STREAM_DELTA_H_
