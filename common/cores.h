// How many cores this process may run on: those its CPU affinity allows,
// which a container or `taskset` may keep below the machine's count.
#ifndef DREVIX_COMMON_CORES_H_
#define DREVIX_COMMON_CORES_H_

namespace drevix {

// At least 1.
unsigned usableCores();

}  // namespace drevix

#endif  // DREVIX_COMMON_CORES_H_
