// The old and new content a delta joins, seen along diagonals: on diagonal d,
// new byte i faces old byte i + d, as an add run of the patch format pairs them.
#ifndef DREVIX_AUTHORING_DELTA_CONTENT_PAIR_H_
#define DREVIX_AUTHORING_DELTA_CONTENT_PAIR_H_

#include <cstdint>
#include <vector>

namespace drevix {

struct ContentPair {
  const uint8_t* oldData;
  int64_t oldSize;
  const uint8_t* newData;
  int64_t newSize;

  // The old byte facing new byte i. Outside the old content the applier adds
  // nothing, which is the same as adding 0.
  uint8_t oldAt(int64_t i, int64_t diagonal) const {
    int64_t o = i + diagonal;
    return o >= 0 && o < oldSize ? oldData[o] : 0;
  }
  // The difference byte an add run on `diagonal` stores for new byte i.
  uint8_t difference(int64_t i, int64_t diagonal) const {
    return static_cast<uint8_t>(newData[i] - oldAt(i, diagonal));
  }
  bool same(int64_t i, int64_t diagonal) const { return newData[i] == oldAt(i, diagonal); }
};

// How many new positions in [from, to) equal the old byte they face.
int64_t countSame(const ContentPair& pair, int64_t from, int64_t to, int64_t diagonal);

// How far from new position i on the bytes are equal, looking at most
// `limit` positions.
int64_t sameRun(const ContentPair& pair, int64_t i, int64_t diagonal, int64_t limit);

// A stretch of the new content and how the delta makes it: added to the old
// bytes on `diagonal`, or copied from the extra stream.
struct Run {
  int64_t start;
  int64_t length;
  bool add;
  int64_t diagonal;  // meaningful for add runs only
};

// Walks the difference bytes the add runs among `runs` store, in order:
// `equal(count)` for each stretch of zero differences, stepped over a word
// at a time, and `changed(byte)` for every other difference.
template <typename Equal, typename Changed>
void forEachDifference(const ContentPair& pair, const std::vector<Run>& runs, Equal equal, Changed changed) {
  for (const Run& run : runs) {
    if (!run.add) continue;
    int64_t end = run.start + run.length;
    for (int64_t i = run.start; i < end;) {
      int64_t same = sameRun(pair, i, run.diagonal, end - i);
      if (same > 0) {
        equal(same);
        i += same;
      } else {
        changed(pair.difference(i, run.diagonal));
        ++i;
      }
    }
  }
}

}  // namespace drevix

#endif  // DREVIX_AUTHORING_DELTA_CONTENT_PAIR_H_
