// Whether a size could be held in memory at all, the bound both the applier
// and verify set on the sizes an entry names.
#ifndef DREVIX_COMMON_HOLDABLE_H_
#define DREVIX_COMMON_HOLDABLE_H_

#include <cstdint>

namespace drevix {

// Whether this machine could hold `size` bytes in one allocation: no more
// than its memory and swap together, which is what the system refuses to
// promise. Content is never held whole any more, but an entry naming such a
// size keeps the answer it always had, before anything else is read.
bool holdable(uint64_t size);

}  // namespace drevix

#endif  // DREVIX_COMMON_HOLDABLE_H_
