#include "probe/bundle/version_order.h"

#include <algorithm>
#include <string_view>
#include <vector>

namespace drevix::probe {
namespace {

struct VersionParts {
  std::vector<std::string_view> numbers;  // digits only, never empty
  std::string_view rest;
};

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Numbers run while a dot is followed by another digit; whatever follows the
// last number is the rest.
VersionParts split(std::string_view version) {
  VersionParts parts;
  size_t at = 0;
  while (at < version.size() && isDigit(version[at])) {
    size_t end = at;
    while (end < version.size() && isDigit(version[end])) ++end;
    parts.numbers.push_back(version.substr(at, end - at));
    at = end;
    if (at + 1 < version.size() && version[at] == '.' && isDigit(version[at + 1])) ++at;
  }
  parts.rest = version.substr(at);
  return parts;
}

int sign(int value) { return (value > 0) - (value < 0); }

// Compares digit strings of any length by value, without converting them,
// so no number is too long.
int compareNumbers(std::string_view a, std::string_view b) {
  while (a.size() > 1 && a.front() == '0') a.remove_prefix(1);
  while (b.size() > 1 && b.front() == '0') b.remove_prefix(1);
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  return sign(a.compare(b));
}

}  // namespace

int compareVersions(std::string_view a, std::string_view b) {
  VersionParts left = split(a);
  VersionParts right = split(b);
  // A missing number counts as 0, so "2" and "2.0" are the same version.
  const size_t count = std::max(left.numbers.size(), right.numbers.size());
  for (size_t i = 0; i < count; ++i) {
    std::string_view l = i < left.numbers.size() ? left.numbers[i] : "0";
    std::string_view r = i < right.numbers.size() ? right.numbers[i] : "0";
    if (int order = compareNumbers(l, r)) return order;
  }
  return sign(left.rest.compare(right.rest));
}

}  // namespace drevix::probe
