// Exact matches for the few new bytes that settled stretches leave open,
// found anywhere in the old content without sorting it.
//
// When a release changes only a few places, the new content between the
// stretches is a few KB while the old content is many MB; sorting the old
// content to look those bytes up would cost far more than everything else.
// Instead the open bytes' 8-byte words are hashed, and one pass over the old
// content finds where each occurs.
#ifndef DREVIX_AUTHORING_DELTA_GAP_MATCHES_H_
#define DREVIX_AUTHORING_DELTA_GAP_MATCHES_H_

#include <cstddef>
#include <cstdint>
#include <vector>

#include "authoring/delta/content_pair.h"
#include "authoring/delta/stretch_finder.h"

namespace drevix {

class GapMatches {
 public:
  // Open new bytes beyond this many are left to the sorted old content.
  static constexpr int64_t kMaxOpenBytes = int64_t{1} << 20;

  // How many new bytes lie outside `stretches` (in order of start).
  static int64_t openBytes(const ContentPair& pair, const std::vector<Stretch>& stretches);

  // Finds matches for the new bytes outside `stretches` (in order of start),
  // unless there are more than kMaxOpenBytes of them; then it holds none.
  void build(const ContentPair& pair, const std::vector<Stretch>& stretches);

  bool empty() const { return spans_.empty(); }

  // The longest match found for new position i: its old position and
  // length (0: none). Lengths are capped at kMaxLength; a match is at least
  // 8 bytes long.
  struct Match {
    int64_t oldPosition = 0;
    int64_t length = 0;
  };
  static constexpr int64_t kMaxLength = 512;
  Match at(int64_t i) const;

 private:
  // New bytes [start, start + length) are open; their matches begin at
  // `first` in matches_.
  struct Span {
    int64_t start;
    int64_t length;
    size_t first;
  };

  std::vector<Span> spans_;
  std::vector<Match> matches_;
};

}  // namespace drevix

#endif  // DREVIX_AUTHORING_DELTA_GAP_MATCHES_H_
