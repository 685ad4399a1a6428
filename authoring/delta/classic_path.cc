#include "authoring/delta/classic_path.h"

#include <algorithm>

namespace drevix {
namespace {

// A match must beat the diagonal in use by more than this many equal bytes
// to be switched to.
constexpr int64_t kSwitchMargin = 8;

struct Found {
  int64_t position = 0;  // old
  int64_t length = 0;
};

class ClassicPath {
 public:
  ClassicPath(const ContentPair& pair, const OldIndex& index, const std::vector<Stretch>& stretches)
      : pair_(pair), index_(index), stretches_(stretches) {}

  std::vector<Run> run();

 private:
  Found lookUp(int64_t i);
  bool sameAt(int64_t i, int64_t diagonal) const {
    int64_t o = i + diagonal;
    return o >= 0 && o < pair_.oldSize && pair_.oldData[o] == pair_.newData[i];
  }
  // Equal bytes in new [from, to) on `diagonal`, old bytes that do not
  // exist counting as different.
  int64_t countInside(int64_t from, int64_t to, int64_t diagonal) const {
    int64_t lo = std::clamp(-diagonal, from, to), hi = std::clamp(pair_.oldSize - diagonal, lo, to);
    return countSame(pair_, lo, hi, diagonal);
  }
  int64_t forwardLength(int64_t from, int64_t to, int64_t diagonal) const;
  int64_t backwardLength(int64_t to, int64_t from, int64_t diagonal) const;
  void emit(int64_t start, int64_t added, int64_t diagonal, int64_t end);

  const ContentPair& pair_;
  const OldIndex& index_;
  const std::vector<Stretch>& stretches_;
  size_t stretch_ = 0;
  std::vector<Run> runs_;
};

// The longest match from i: a stretch holding i gives at least what is left
// of it, which the index may not know.
Found ClassicPath::lookUp(int64_t i) {
  while (stretch_ < stretches_.size() && stretches_[stretch_].start + stretches_[stretch_].length <= i) ++stretch_;
  Found found;
  if (stretch_ < stretches_.size() && stretches_[stretch_].start <= i) {
    const Stretch& s = stretches_[stretch_];
    found = {i + s.diagonal, s.start + s.length - i};
  }
  OldIndex::Match match = index_.longestMatch(i);
  // The index's length is a hint; only equal bytes count.
  int64_t length = match.length > 0 ? sameRun(pair_, i, static_cast<int64_t>(match.position) - i,
                                               static_cast<int64_t>(match.length))
                                    : 0;
  if (length > found.length) found = {static_cast<int64_t>(match.position), length};
  return found;
}

// How far from `from` (up to `to`) to add on `diagonal`: where twice the
// equal bytes less the length is greatest.
// Equal runs are stepped over whole: along one, that score only grows.
int64_t ClassicPath::forwardLength(int64_t from, int64_t to, int64_t diagonal) const {
  int64_t end = std::min(to, pair_.oldSize - diagonal);
  int64_t same = 0, best = 0, length = 0;
  for (int64_t k = 0; from + k < end;) {
    int64_t run = sameRun(pair_, from + k, diagonal, end - from - k);
    same += run;
    k += run;
    if (run == 0) ++k;
    if (same * 2 - k > best * 2 - length) {
      best = same;
      length = k;
    }
  }
  return length;
}

// The same backwards from `to` (exclusive), not before `from`.
int64_t ClassicPath::backwardLength(int64_t to, int64_t from, int64_t diagonal) const {
  int64_t same = 0, best = 0, length = 0;
  for (int64_t k = 1; to - k >= from && to - k + diagonal >= 0 && to - k + diagonal < pair_.oldSize; ++k) {
    if (sameAt(to - k, diagonal)) ++same;
    if (same * 2 - k > best * 2 - length) {
      best = same;
      length = k;
    }
  }
  return length;
}

void ClassicPath::emit(int64_t start, int64_t added, int64_t diagonal, int64_t end) {
  auto append = [&](const Run& r) {
    if (r.length <= 0) return;
    if (!runs_.empty() && runs_.back().add == r.add && (!r.add || runs_.back().diagonal == r.diagonal)) {
      runs_.back().length += r.length;
    } else {
      runs_.push_back(r);
    }
  };
  append({start, added, true, diagonal});
  append({start + added, end - start - added, false, 0});
}

std::vector<Run> ClassicPath::run() {
  int64_t scan = 0, length = 0, position = 0;
  int64_t lastScan = 0, lastPosition = 0, lastOffset = 0;
  while (scan < pair_.newSize) {
    int64_t oldScore = 0;
    int64_t scored = scan += length;
    for (; scan < pair_.newSize; ++scan) {
      Found found = lookUp(scan);
      length = found.length;
      position = found.position;
      if (scored < scan + length) {
        oldScore += countInside(scored, scan + length, lastOffset);
        scored = scan + length;
      }
      if ((length == oldScore && length != 0) || length > oldScore + kSwitchMargin) break;
      oldScore -= sameAt(scan, lastOffset);
    }
    if (length == oldScore && scan != pair_.newSize) continue;
    int64_t lastDiagonal = lastPosition - lastScan;
    int64_t forward = forwardLength(lastScan, scan, lastDiagonal);
    int64_t backward = scan < pair_.newSize ? backwardLength(scan, lastScan, position - scan) : 0;
    if (lastScan + forward > scan - backward) {
      // Both want the bytes between: split where the first serves best.
      int64_t overlap = lastScan + forward - (scan - backward);
      int64_t score = 0, best = 0, split = 0;
      for (int64_t k = 0; k < overlap; ++k) {
        score += sameAt(lastScan + forward - overlap + k, lastDiagonal);
        score -= sameAt(scan - backward + k, position - scan);
        if (score > best) {
          best = score;
          split = k + 1;
        }
      }
      forward += split - overlap;
      backward -= split;
    }
    emit(lastScan, forward, lastDiagonal, scan - backward);
    lastScan = scan - backward;
    lastPosition = position - backward;
    lastOffset = position - scan;
  }
  return std::move(runs_);
}

}  // namespace

std::vector<Run> classicPath(const ContentPair& pair, const OldIndex& index, const std::vector<Stretch>& stretches) {
  return ClassicPath(pair, index, stretches).run();
}

}  // namespace drevix
