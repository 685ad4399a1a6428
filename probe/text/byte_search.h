// Byte search in large texts (desktop entries, metainfo, dpkg's lists and
// status). A query that misses looks through every such file on the
// machine, so the search runs at memory speed: the needle's first two
// bytes are sought sixteen positions at a time, and only where both are
// found is the rest compared.
#ifndef DREVIX_PROBE_TEXT_BYTE_SEARCH_H_
#define DREVIX_PROBE_TEXT_BYTE_SEARCH_H_

#include <string_view>

namespace drevix::probe {

// Where `needle` first occurs in `haystack` at or after `from`, or npos.
// An empty needle occurs at `from`.
size_t findBytes(std::string_view haystack, std::string_view needle, size_t from = 0);

}  // namespace drevix::probe

#endif  // DREVIX_PROBE_TEXT_BYTE_SEARCH_H_
