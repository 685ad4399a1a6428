#include "authoring/delta/delta_layout.h"

#include <algorithm>
#include <cstring>

#include "authoring/delta/bzip2_codec.h"
#include "common/huge_pages.h"

namespace drevix {
namespace {

// Fills `out` with the difference bytes of an add run; outside the old
// content they are the new bytes themselves.
void differencesOf(const ContentPair& pair, const Run& run, uint8_t* out) {
  int64_t end = run.start + run.length;
  int64_t lo = std::clamp(-run.diagonal, run.start, end);
  int64_t hi = std::clamp(pair.oldSize - run.diagonal, lo, end);
  for (int64_t i = run.start; i < lo; ++i) *out++ = pair.newData[i];
  if (hi > lo) {
    const uint8_t* a = pair.newData + lo;
    const uint8_t* b = pair.oldData + (lo + run.diagonal);
    for (int64_t k = 0; k < hi - lo; ++k) *out++ = static_cast<uint8_t>(a[k] - b[k]);
  }
  for (int64_t i = hi; i < end; ++i) *out++ = pair.newData[i];
}

}  // namespace

Delta deltaOf(const ContentPair& pair, const std::vector<Run>& runs, bool withDifferences) {
  int64_t added = 0;
  for (const Run& run : runs) added += run.add ? run.length : 0;
  Delta delta;
  if (withDifferences) {
    delta.difference.reserve(static_cast<size_t>(added));
    adviseHugePages(delta.difference.data(), static_cast<size_t>(added));
    delta.difference.resize(static_cast<size_t>(added));
  }
  delta.extra.resize(static_cast<size_t>(pair.newSize - added));
  size_t differenceAt = 0, extraAt = 0;
  int64_t oldAfterAdd = 0;
  for (const Run& run : runs) {
    if (run.add) {
      int64_t oldStart = run.start + run.diagonal;
      if (delta.tuples.empty() && oldStart != 0) delta.tuples.push_back({0, 0, 0});
      if (!delta.tuples.empty()) delta.tuples.back().oldSeek = oldStart - oldAfterAdd;
      delta.tuples.push_back({run.length, 0, 0});
      oldAfterAdd = oldStart + run.length;
      if (withDifferences) differencesOf(pair, run, delta.difference.data() + differenceAt);
      differenceAt += static_cast<size_t>(run.length);
    } else {
      if (delta.tuples.empty()) delta.tuples.push_back({0, 0, 0});
      delta.tuples.back().extraLength += run.length;
      std::memcpy(delta.extra.data() + extraAt, pair.newData + run.start, static_cast<size_t>(run.length));
      extraAt += static_cast<size_t>(run.length);
    }
  }
  return delta;
}

size_t payloadSize(const Delta& delta) {
  std::vector<uint8_t> out;
  std::vector<uint8_t> control = encodeControlStream(delta.tuples);
  if (!bzip2Compress(control.data(), control.size(), out).empty()) return 0;
  if (!bzip2Compress(delta.difference.data(), delta.difference.size(), out).empty()) return 0;
  if (!bzip2Compress(delta.extra.data(), delta.extra.size(), out).empty()) return 0;
  return out.size();
}

}  // namespace drevix
