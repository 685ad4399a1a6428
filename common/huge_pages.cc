#include "common/huge_pages.h"

#include <sys/mman.h>

#include <cstdint>

namespace drevix {
namespace {

constexpr uintptr_t kHugePage = uintptr_t{2} << 20;
// Smaller buffers gain too little for a system call.
constexpr size_t kWorthIt = 4 * kHugePage;

}  // namespace

void adviseHugePages(void* data, size_t size) {
  if (data == nullptr || size < kWorthIt) return;
  auto begin = reinterpret_cast<uintptr_t>(data);
  uintptr_t first = (begin + kHugePage - 1) & ~(kHugePage - 1);
  uintptr_t last = (begin + size) & ~(kHugePage - 1);
  if (last <= first) return;
  madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

}  // namespace drevix
