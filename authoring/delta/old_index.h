// The sorted suffixes of the old content that exact matching looks in: all
// of it, or only what long stretches have not settled.
#ifndef DREVIX_AUTHORING_DELTA_OLD_INDEX_H_
#define DREVIX_AUTHORING_DELTA_OLD_INDEX_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "authoring/delta/content_pair.h"
#include "authoring/delta/gap_matches.h"
#include "authoring/delta/stretch_finder.h"
#include "authoring/delta/suffix_array.h"

namespace drevix {

class OldIndex {
 public:
  // Sorts the old content of `pair`, leaving out the inner parts of the old
  // bytes that `stretches` settled when they are a large share of it: what
  // the new content takes from them is found along their diagonals. `pair`
  // must outlive the index. Fails as SuffixArray::build does (kNoMemory,
  // mostly).
  Error build(const ContentPair& pair, const std::vector<Stretch>& stretches);

  // Whether every old byte is indexed (the index is then the largest
  // structure of the whole build).
  bool whole() const { return whole_; }
  // How many old bytes are indexed.
  size_t size() const { return suffixes_.size(); }
  // The old position of the suffix at `rank`.
  int64_t positionAt(size_t rank) const { return toOld(suffixes_.at(rank)); }
  // The longest prefix of the new content from new position i found in the
  // old content; its `position` is an old position. A match may run on
  // across a left-out part, so its length is a hint: callers compare the old
  // bytes themselves. Its `rank` is meaningless unless `ranked`. One
  // shorter than `wanted` bytes may come back as none.
  struct Match : TextMatch {
    bool ranked = true;
  };
  Match longestMatch(int64_t i, size_t wanted = 0) const;

 private:
  // Indexed bytes [textStart, next piece's textStart) are old bytes from oldStart on.
  struct Piece {
    size_t textStart;
    int64_t oldStart;
  };

  int64_t toOld(size_t textPosition) const;
  void indexPieces(size_t textSize);

  ContentPair pair_{};
  bool whole_ = true;
  std::vector<uint8_t> text_;  // the indexed bytes when not the whole old content
  std::vector<Piece> pieces_;  // empty when the whole old content is indexed
  // The piece holding the first text position of each block of
  // 1 << kBlockShift: every neighbour the matcher weighs is mapped back to
  // its old position, and a search of all the pieces for each cost more
  // than the rest of the weighing.
  static constexpr int kBlockShift = 12;
  std::vector<uint32_t> pieceOfBlock_;
  SuffixArray suffixes_;
  // Where the index leaves out old bytes, the few open new bytes' matches
  // in all of the old content.
  GapMatches gaps_;
};

}  // namespace drevix

#endif  // DREVIX_AUTHORING_DELTA_OLD_INDEX_H_
