#include "probe/desktop/entry_prefilter.h"

#include <algorithm>

#include "probe/text/byte_search.h"
#include "probe/text/text.h"

namespace drevix::probe {
namespace {

std::string lowered(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) c = lowerAscii(c);
  return lower;
}

// The values of the lines "KEY = value" in the raw bytes of a key file
// (blanks before the key and around the sign as its reader allows them),
// one after the other to `visit` until it returns true.
template <typename Visit>
bool anyValueOf(std::string_view bytes, std::string_view key, Visit visit) {
  for (size_t at = findBytes(bytes, key); at != std::string_view::npos; at = findBytes(bytes, key, at + 1)) {
    size_t lineStart = at;
    while (lineStart > 0 && (bytes[lineStart - 1] == ' ' || bytes[lineStart - 1] == '\t')) --lineStart;
    if (lineStart > 0 && bytes[lineStart - 1] != '\n') continue;
    const size_t sign = bytes.find_first_not_of(" \t", at + key.size());
    if (sign == std::string_view::npos || bytes[sign] != '=') continue;
    const size_t end = bytes.find('\n', sign);
    if (visit(bytes.substr(sign + 1, end == std::string_view::npos ? end : end - sign - 1))) return true;
  }
  return false;
}

}  // namespace

std::vector<std::string> plainStretches(std::string_view name) {
  std::vector<std::string> stretches;
  size_t at = 0;
  while (at < name.size()) {
    size_t end = name.find_first_of(" \t\r\n\\", at);
    if (end == std::string_view::npos) end = name.size();
    if (end > at) stretches.push_back(lowered(name.substr(at, end - at)));
    at = end + 1;
  }
  return stretches;
}

bool mayHoldName(std::string_view bytes, const std::vector<std::string>& stretches) {
  const auto holdsAll = [&stretches](std::string_view value) {
    const std::string lower = lowered(value);
    return std::all_of(stretches.begin(), stretches.end(),
                       [&lower](const std::string& stretch) { return lower.find(stretch) != lower.npos; });
  };
  return anyValueOf(bytes, "Name", holdsAll) || anyValueOf(bytes, "X-AppImage-Old-Name", holdsAll);
}

}  // namespace drevix::probe
