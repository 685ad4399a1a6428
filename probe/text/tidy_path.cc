/*
 * Rebuilds the path from its components, putting a slash before each one kept, so "/a//./b/"
 * becomes "/a/b" and even "a" comes out as "/a".
 */
#include "probe/text/tidy_path.h"

namespace drevix::probe {

std::string tidyPath(std::string_view absolute) {
  std::string out;
  size_t at = 0;
  while (at < absolute.size()) {
    size_t end = absolute.find('/', at);
    if (end == std::string_view::npos) end = absolute.size();
    std::string_view component = absolute.substr(at, end - at);
    if (!component.empty() && component != ".") {
      out += '/';
      out += component;
    }
    at = end + 1;
  }
  return out.empty() ? std::string("/") : out;
}

}  // namespace drevix::probe
