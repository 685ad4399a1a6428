/*
 * Counts the cores in the affinity mask, or falls back to the hardware's count, taking 1 when that
 * is unknown.
 */
#include "common/cores.h"

#include <sched.h>

#include <thread>

namespace drevix {

unsigned usableCores() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (sched_getaffinity(0, sizeof(allowed), &allowed) == 0) {
    int count = CPU_COUNT(&allowed);
    if (count > 0) return static_cast<unsigned>(count);
  }
  unsigned cores = std::thread::hardware_concurrency();
  return cores > 0 ? cores : 1;
}

}  // namespace drevix
