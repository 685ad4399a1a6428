// Byte search in large texts (metainfo, dpkg's lists and status): glibc's
// memmem skips ahead far faster than std::string_view::find, which stops at
// every byte equal to the needle's first.
#ifndef DREVIX_PROBE_TEXT_BYTE_SEARCH_H_
#define DREVIX_PROBE_TEXT_BYTE_SEARCH_H_

#include <string.h>

#include <string_view>

namespace drevix::probe {

// Where `needle` first occurs in `haystack` at or after `from`, or npos.
inline size_t findBytes(std::string_view haystack, std::string_view needle, size_t from = 0) {
  if (from > haystack.size()) return std::string_view::npos;
  const void* found = memmem(haystack.data() + from, haystack.size() - from, needle.data(), needle.size());
  return found == nullptr ? std::string_view::npos : static_cast<size_t>(static_cast<const char*>(found) - haystack.data());
}

}  // namespace drevix::probe

#endif  // DREVIX_PROBE_TEXT_BYTE_SEARCH_H_
