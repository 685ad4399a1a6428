#include "authoring/delta/old_index.h"

#include <algorithm>
#include <cstdint>
#include <new>

namespace drevix {
namespace {

// This much of each end of a settled old range stays indexed: content
// next to an edit is what edited new content most often resembles.
constexpr int64_t kKeptMargin = 64;
// The bytes kept are copied for sorting; leaving out less than a quarter of
// the old content would save less memory in the suffix array than the copy
// takes.
constexpr int64_t kLeaveOutShare = 4;  // one quarter
// When stretches leave at most this share of the new content open (and at
// most GapMatches::kMaxOpenBytes), its matches are found by scanning the old
// content rather than by sorting it.
constexpr int64_t kFewOpenShare = 8;  // one eighth
constexpr int64_t kLongPiece = int64_t{1} << 20;

struct Range {
  int64_t begin;
  int64_t end;
};

// The old ranges to leave out: what the stretches take, merged, less the
// margins at each end.
std::vector<Range> settledRanges(const ContentPair& pair, const std::vector<Stretch>& stretches, int64_t& total) {
  std::vector<Range> taken;
  taken.reserve(stretches.size());
  for (const Stretch& s : stretches) taken.push_back({s.start + s.diagonal, s.start + s.diagonal + s.length});
  std::sort(taken.begin(), taken.end(), [](const Range& a, const Range& b) { return a.begin < b.begin; });
  std::vector<Range> merged;
  for (const Range& r : taken) {
    if (!merged.empty() && r.begin <= merged.back().end) {
      merged.back().end = std::max(merged.back().end, r.end);
    } else {
      merged.push_back(r);
    }
  }
  std::vector<Range> out;
  total = 0;
  for (const Range& r : merged) {
    Range inner{std::max<int64_t>(0, r.begin) + kKeptMargin, std::min(pair.oldSize, r.end) - kKeptMargin};
    if (inner.end - inner.begin < kKeptMargin) continue;
    out.push_back(inner);
    total += inner.end - inner.begin;
  }
  return out;
}

}  // namespace

Error OldIndex::build(const ContentPair& pair, const std::vector<Stretch>& stretches) {
  pair_ = pair;
  text_.clear();
  pieces_.clear();
  pieceOfBlock_.clear();
  gaps_ = {};
  int64_t leftOut = 0;
  std::vector<Range> settled = settledRanges(pair, stretches, leftOut);
  int64_t open = GapMatches::openBytes(pair, stretches);
  bool fewOpen = open <= GapMatches::kMaxOpenBytes && open * kFewOpenShare <= pair.newSize;
  whole_ = !fewOpen && leftOut < pair.oldSize / kLeaveOutShare;
  if (whole_) return suffixes_.build(pair.oldData, static_cast<size_t>(pair.oldSize));
  try {
    // Before anything else is made: the small table, left for later, would
    // sit on the heap above what the steps below free and keep it from being
    // given back (esbuild's peak was 0.8 MB higher).
    pieceOfBlock_.reserve((static_cast<size_t>(pair.oldSize) >> kBlockShift) + 1);
  } catch (const std::bad_alloc&) {
    return {ErrorCode::kNoMemory, "not enough memory to sort the old content"};
  }
  try {
    gaps_.build(pair, stretches);
  } catch (const std::bad_alloc&) {
    gaps_ = {};  // matches only in what is sorted: a larger delta, not a wrong one
  }
  // With the open bytes' matches known everywhere, long old content that no
  // stretch took need not be sorted either: only its ends are kept. (Short
  // pieces stay: their matches shorter than a word still count.)
  bool farOut = fewOpen && !gaps_.empty();
  std::vector<Range> kept;
  int64_t from = 0;
  auto keep = [&](int64_t begin, int64_t end) {
    if (farOut && end - begin > kLongPiece) {
      kept.push_back({begin, begin + kKeptMargin});
      kept.push_back({end - kKeptMargin, end});
    } else if (begin < end) {
      kept.push_back({begin, end});
    }
  };
  for (const Range& r : settled) {
    keep(from, r.begin);
    from = r.end;
  }
  keep(from, pair.oldSize);
  size_t total = 0;
  try {
    pieces_.reserve(kept.size());
    for (const Range& r : kept) {
      pieces_.push_back({total, r.begin});
      total += static_cast<size_t>(r.end - r.begin);
    }
    indexPieces(total);
    text_.reserve(total);
  } catch (const std::bad_alloc&) {
    return {ErrorCode::kNoMemory, "not enough memory to sort the old content"};
  }
  for (const Range& r : kept) text_.insert(text_.end(), pair.oldData + r.begin, pair.oldData + r.end);
  return suffixes_.build(text_.data(), text_.size());
}

void OldIndex::indexPieces(size_t textSize) {
  if (pieces_.size() > UINT32_MAX) throw std::bad_alloc();  // more pieces than old bytes could make
  size_t blocks = (textSize >> kBlockShift) + 1;  // room made in build(), first of all
  size_t piece = 0;
  for (size_t block = 0; block < blocks; ++block) {
    size_t start = block << kBlockShift;
    while (piece + 1 < pieces_.size() && pieces_[piece + 1].textStart <= start) ++piece;
    pieceOfBlock_.push_back(static_cast<uint32_t>(piece));
  }
}

int64_t OldIndex::toOld(size_t textPosition) const {
  if (pieces_.empty()) return static_cast<int64_t>(textPosition);
  // The piece is among those that start within the block, or the one before.
  size_t block = textPosition >> kBlockShift;
  auto first = pieces_.begin() + pieceOfBlock_[block];
  auto end = block + 1 < pieceOfBlock_.size() ? pieces_.begin() + pieceOfBlock_[block + 1] + 1 : pieces_.end();
  auto after = std::upper_bound(first, end, textPosition,
                                [](size_t p, const Piece& piece) { return p < piece.textStart; });
  const Piece& piece = *(after - 1);
  return piece.oldStart + static_cast<int64_t>(textPosition - piece.textStart);
}

OldIndex::Match OldIndex::longestMatch(int64_t i, size_t wanted) const {
  Match match;
  static_cast<TextMatch&>(match) =
      suffixes_.longestMatch(pair_.newData + i, static_cast<size_t>(pair_.newSize - i), wanted);
  if (match.length > 0) match.position = static_cast<size_t>(toOld(match.position));
  if (gaps_.empty()) return match;
  GapMatches::Match open = gaps_.at(i);
  if (open.length > static_cast<int64_t>(match.length)) {
    match.position = static_cast<size_t>(open.oldPosition);
    match.length = static_cast<size_t>(open.length);
    match.ranked = false;
  }
  return match;
}

}  // namespace drevix
