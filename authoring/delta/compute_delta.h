// The delta engine's entry point for contents held in memory: settle long
// identical stretches, suffix-sort what is left of the old content, match the
// new content against it and choose the cheapest path. (Large new files read
// in pieces go through stream_delta.h instead.)
#ifndef DREVIX_AUTHORING_DELTA_COMPUTE_DELTA_H_
#define DREVIX_AUTHORING_DELTA_COMPUTE_DELTA_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "authoring/delta/content_pair.h"
#include "authoring/delta/delta.h"
#include "authoring/delta/delta_layout.h"

namespace drevix {

// Called now and then while a delta is built: the phase ("sorting",
// "matching") and how far it is, in [0, 1]. May be empty.
using ProgressFn = std::function<void(const char* phase, double fraction)>;

// Sets `delta` to the delta that turns `oldData` into `newData`: tuples,
// difference and extra bytes with the meaning of the patch format, chosen to
// compress small. Applying it to the old content always yields exactly the
// new content. Fails when the old content could not be sorted (kNoMemory,
// or kInternal should the sort itself fail); `delta` is then empty.
Error computeDelta(const uint8_t* oldData, size_t oldSize, const uint8_t* newData, size_t newSize, Delta& delta,
                   const ProgressFn& progress = {});

// The same delta as the path it lays out: deltaOf(pair, path) (see
// delta_layout.h) is what computeDelta gives. For a caller that compresses
// the difference stream as it is made (compressDifferences) instead of
// holding it, which is as long as the new content. `streams`, when given,
// receives those of the path's streams that were compressed while it was
// chosen, as an entry holds them (none, mostly).
Error computeDeltaPath(const ContentPair& pair, std::vector<Run>& path, const ProgressFn& progress = {},
                       CompressedStreams* streams = nullptr);

}  // namespace drevix

#endif  // DREVIX_AUTHORING_DELTA_COMPUTE_DELTA_H_
