// Long stretches of the new content found whole in the old content, by a
// cheap pass that runs before anything is sorted: the old content is hashed
// in fixed blocks and a rolling hash over the new content looks them up.
//
// Between two releases most of the content usually comes through unchanged
// in long pieces; settling those first lets the expensive exact matching
// look only at what is left of the old content.
#ifndef DREVIX_AUTHORING_DELTA_STRETCH_FINDER_H_
#define DREVIX_AUTHORING_DELTA_STRETCH_FINDER_H_

#include <cstdint>
#include <vector>

#include "authoring/delta/block_index.h"
#include "authoring/delta/content_pair.h"

namespace drevix {

// New bytes [start, start + length) equal the old bytes on `diagonal`, all of
// which lie inside the old content.
struct Stretch {
  int64_t start;
  int64_t length;
  int64_t diagonal;
};

// The old content is hashed in blocks of this many bytes, so an equal run
// of twice that is always found; shorter ones may be.
inline constexpr int64_t kStretchBlock = kHashBlock;
// Stretches shorter than this are not reported.
inline constexpr int64_t kMinStretch = 2 * kStretchBlock;

// Stretches in order of `start`, not overlapping. Where two places of the
// old content match, the diagonal of the stretch before is preferred.
std::vector<Stretch> findStretches(const ContentPair& pair);

}  // namespace drevix

#endif  // DREVIX_AUTHORING_DELTA_STRETCH_FINDER_H_
