// What names an entry: the old content it is made for and the new content it
// makes, each by its digest and its size. Lookups go by the digests alone;
// the sizes name the contents in reports.
#ifndef DREVIX_FORMAT_ENTRY_KEY_H_
#define DREVIX_FORMAT_ENTRY_KEY_H_

#include <cstdint>

#include "digest/md5.h"
#include "format/format.h"

namespace drevix {

struct EntryKey {
  Digest oldDigest;
  Digest newDigest;
  uint64_t oldSize = 0;
  uint64_t newSize = 0;
};

// The key of a decoded header; the sizes are its readings taken unsigned.
inline EntryKey keyOf(const EntryHeader& header) {
  return {header.oldDigest, header.newDigest, static_cast<uint64_t>(header.oldSize),
          static_cast<uint64_t>(header.newSize)};
}

}  // namespace drevix

#endif  // DREVIX_FORMAT_ENTRY_KEY_H_
