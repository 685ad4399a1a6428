// Scans over every file of a kind (a query that misses makes them) share
// the reading with a second thread.
#ifndef DREVIX_PROBE_DESKTOP_SHARED_SCAN_H_
#define DREVIX_PROBE_DESKTOP_SHARED_SCAN_H_

#include <cstddef>
#include <future>
#include <system_error>

namespace drevix::probe {

// From this many items on, a second thread costs less than it saves.
constexpr size_t kSharedScanFrom = 64;

// Runs scan(begin, end) over [0, count): the second half on a second thread
// when there are enough items and a thread can be had, so `scan` must be
// safe to run on two disjoint ranges at once.
template <typename Scan>
void scanShared(size_t count, const Scan& scan) {
  const size_t half = count / 2;
  std::future<void> other;
  if (count >= kSharedScanFrom) {
    try {
      other = std::async(std::launch::async, [&scan, half, count] { scan(half, count); });
    } catch (const std::system_error&) {
      // One thread scans them all.
    }
  }
  scan(0, other.valid() ? half : count);
  if (other.valid()) other.get();
}

}  // namespace drevix::probe

#endif  // DREVIX_PROBE_DESKTOP_SHARED_SCAN_H_
