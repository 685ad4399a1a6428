// Sizes in messages read by people, as apt shows them ("Need to get 69.0
// MB"): decimal units, one decimal from a thousand bytes on. JSON and the
// other output scripts read keep exact byte counts.
#ifndef DREVIX_COMMON_READABLE_SIZE_H_
#define DREVIX_COMMON_READABLE_SIZE_H_

#include <cstdint>
#include <string>

namespace drevix {

// "512 B", "1.5 kB", "69.0 MB", up to exabytes.
std::string readableSize(uint64_t bytes);

}  // namespace drevix

#endif  // DREVIX_COMMON_READABLE_SIZE_H_
