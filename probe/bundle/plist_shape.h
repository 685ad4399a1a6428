// A look at a property list's raw bytes before it is parsed: the plist
// library parses nesting by recursion and copies an object once for every
// reference to it, so a small file can exhaust the stack or the memory.
#ifndef DREVIX_PROBE_BUNDLE_PLIST_SHAPE_H_
#define DREVIX_PROBE_BUNDLE_PLIST_SHAPE_H_

#include <cstddef>
#include <string_view>

namespace drevix::probe {

// Containers nested deeper than this are refused. An information dictionary
// nests a few levels.
constexpr size_t kMaxPlistDepth = 512;

// A binary property list that would expand into more objects than this
// (counting each reference to a shared object anew) is refused.
constexpr size_t kMaxPlistObjects = size_t{1} << 20;

// False when `bytes` are a binary property list whose structure is damaged
// (an offset or reference outside the file, a cycle) or too deep or too
// large when expanded, or text whose elements nest deeper than
// kMaxPlistDepth. True otherwise, also for text that is no property list at
// all: whether it parses is the library's to say.
bool plistShapeIsSafe(std::string_view bytes);

}  // namespace drevix::probe

#endif  // DREVIX_PROBE_BUNDLE_PLIST_SHAPE_H_
