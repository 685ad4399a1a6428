/*
 * Compares a size with RAM plus swap as sysinfo reports them, answering true when sysinfo itself
 * fails.
 */
#include "common/holdable.h"

#include <sys/sysinfo.h>

#include <cstddef>
#include <cstdint>

namespace drevix {

bool holdable(uint64_t size) {
  if (size > static_cast<uint64_t>(PTRDIFF_MAX)) return false;
  struct sysinfo machine;
  if (sysinfo(&machine) != 0) return true;
  // In 128 bits, so that the product cannot wrap.
  unsigned __int128 memory = (static_cast<unsigned __int128>(machine.totalram) + machine.totalswap) *
                             (machine.mem_unit ? machine.mem_unit : 1);
  return size <= memory;
}

}  // namespace drevix
