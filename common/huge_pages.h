// Advice that a large buffer be backed by huge pages.
//
// The delta engine's buffers (the two contents, the suffix array, the
// difference stream) are tens or hundreds of MB, filled once and then read
// all over; with huge pages most of their page faults and TLB misses go.
#ifndef DREVIX_COMMON_HUGE_PAGES_H_
#define DREVIX_COMMON_HUGE_PAGES_H_

#include <cstddef>

namespace drevix {

// Gives the advice for the whole huge pages inside [data, data + size), when
// the buffer is large enough to hold some. Call it before the buffer is
// first written: pages already touched stay as they are. Only advice: where
// it is not taken, nothing changes.
void adviseHugePages(void* data, size_t size);

}  // namespace drevix

#endif  // DREVIX_COMMON_HUGE_PAGES_H_
