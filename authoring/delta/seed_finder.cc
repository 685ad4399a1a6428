#include "authoring/delta/seed_finder.h"

#include <algorithm>
#include <cstdlib>

#include "authoring/delta/score_window.h"

namespace drevix {
namespace {

// Shorter exact matches are mostly chance. Short ones are still worth
// offering: in tables and code whose every few bytes changed, the true
// counterpart never matches long, and the path weighs what they cost.
constexpr int64_t kMinSeed = 6;
// A looked-up diagonal must beat the known ones by this many equal bytes...
constexpr int64_t kMargin = 1;
// ...unless its exact match is this long.
constexpr int64_t kLongMatch = 256;
// Known diagonals are laid again when they match this well here and were
// last laid this far back, in case the path had to forget them.
constexpr int64_t kReinstateScore = 24;
constexpr int64_t kReinstateDistance = 128;
// Only the last few: with more, some stale one beats a look-up by chance
// and fewer new diagonals get offered.
constexpr size_t kRecentDiagonals = 4;
// Other places sharing the longest match's prefix that are weighed too,
// on each side of it in suffix order, when it matches poorly further on
// (below 14/16 of the window).
constexpr int64_t kNeighbours = 64;
constexpr int64_t kNeighbourThreshold = ScoreWindow::kLength * 14 / 16;
// A seed starts where its diagonal begins to match roughly: at most this
// far back, and a little before that.
constexpr int64_t kBackReach = 256;
constexpr int64_t kBackSlack = 16;
// Where nothing matches, look-ups thin out to one per this many bytes.
constexpr int64_t kMaxStride = 17;
// Look-ups that keep confirming the current diagonal thin out likewise.
constexpr int64_t kIdleSlowdown = 16;

struct Candidate {
  int64_t diagonal = 0;
  int64_t score = -1;
};

struct Recent {
  int64_t diagonal;
  int64_t laid;  // last new position a seed for it started from
};

class SeedFinder {
 public:
  SeedFinder(const OldIndex& oldIndex, const ContentPair& pair, const std::vector<Stretch>& stretches)
      : index_(oldIndex), pair_(pair), stretches_(stretches) {}

  std::vector<Seed> run(const std::function<void(double)>& progress);

 private:
  int64_t step(int64_t i);
  void takeUpStretches(int64_t i);
  Candidate bestRecent(int64_t i, const ScoreWindow& window);
  Candidate bestLookup(int64_t i, const ScoreWindow& window, bool& longMatch) const;
  void betterNeighbour(const OldIndex::Match& match, int64_t i, const ScoreWindow& window, Candidate& best) const;
  void lay(int64_t i, int64_t diagonal);
  void add(int64_t i, const Seed& seed);
  Recent& remember(int64_t diagonal);
  int64_t roughStart(int64_t i, int64_t diagonal) const;

  const OldIndex& index_;
  const ContentPair& pair_;
  const std::vector<Stretch>& stretches_;
  size_t nextStretch_ = 0;
  std::vector<Seed> seeds_;
  std::vector<Recent> recent_;  // most recently used first
  bool haveCurrent_ = false;
  int64_t current_ = 0;
  int64_t misses_ = 0;
  int64_t idle_ = 0;      // look-ups in a row that kept the current diagonal
  int64_t nextLook_ = 0;  // no look-up before this while on the current diagonal
};

std::vector<Seed> SeedFinder::run(const std::function<void(double)>& progress) {
  constexpr int64_t kReportEvery = 1 << 22;
  int64_t nextReport = kReportEvery;
  for (int64_t i = 0; i < pair_.newSize; i = step(i)) {
    if (i >= nextReport && progress) {
      progress(static_cast<double>(i) / static_cast<double>(pair_.newSize));
      nextReport = i + kReportEvery;
    }
  }
  // Seeds come in order of the position they were found at, each starting
  // at most kBackReach + kBackSlack before it.
  sortSeeds(seeds_);
  return std::move(seeds_);
}

// Walks on while the current diagonal matches; where it does not, picks the
// best diagonal to go on with. Returns the next position to look at.
int64_t SeedFinder::step(int64_t i) {
  takeUpStretches(i);
  if (haveCurrent_) {
    int64_t same = sameRun(pair_, i, current_, pair_.newSize);
    if (same > 0) return i + same;
    // Where looking has kept confirming the current diagonal, step over
    // its mismatches for a while instead.
    if (i < nextLook_) return i + 1;
  }
  ScoreWindow window(pair_, i);
  Candidate best = bestRecent(i, window);
  bool longMatch = false;
  Candidate found = bestLookup(i, window, longMatch);
  bool fresh = found.score > best.score + kMargin || (longMatch && found.diagonal != best.diagonal);
  if (fresh) best = found;
  if (best.score < kMinSeed) {
    // Nothing here: look less often the longer nothing turns up.
    ++misses_;
    return i + std::min(kMaxStride, 1 + misses_ / 16);
  }
  misses_ = 0;
  bool change = fresh || !haveCurrent_ || best.diagonal != current_;
  idle_ = change ? 0 : idle_ + 1;
  nextLook_ = i + 1 + std::min(kMaxStride - 1, idle_ / kIdleSlowdown);
  if (change) lay(i, best.diagonal);
  remember(best.diagonal);
  haveCurrent_ = true;
  current_ = best.diagonal;
  return i + 1;
}

// A settled stretch starting by now becomes the current diagonal: the index
// may not hold its old bytes, so no look-up would find it.
void SeedFinder::takeUpStretches(int64_t i) {
  for (; nextStretch_ < stretches_.size() && stretches_[nextStretch_].start <= i; ++nextStretch_) {
    const Stretch& s = stretches_[nextStretch_];
    if (s.start + s.length <= i) continue;  // the current diagonal served it
    if (!haveCurrent_ || s.diagonal != current_) lay(std::max(s.start, i), s.diagonal);
    remember(s.diagonal);
    haveCurrent_ = true;
    current_ = s.diagonal;
    misses_ = 0;
    idle_ = 0;
    nextLook_ = 0;
  }
}

// Diagonals used lately often come back (code shifted by a few bytes here
// and there, tables between them); the best of them here, and each that
// matches well again is laid anew.
Candidate SeedFinder::bestRecent(int64_t i, const ScoreWindow& window) {
  Candidate best;
  for (Recent& r : recent_) {
    int64_t s = window.score(r.diagonal);
    if (s >= kReinstateScore && i - r.laid > kReinstateDistance) {
      add(i, {roughStart(i, r.diagonal), r.diagonal});
      r.laid = i;
    }
    if (s > best.score) best = {r.diagonal, s};
  }
  return best;
}

// The longest exact match of the new content from i in the old content.
Candidate SeedFinder::bestLookup(int64_t i, const ScoreWindow& window, bool& longMatch) const {
  OldIndex::Match match = index_.longestMatch(i, kMinSeed);
  if (static_cast<int64_t>(match.length) < kMinSeed) return {};
  longMatch = static_cast<int64_t>(match.length) > kLongMatch;
  int64_t diagonal = static_cast<int64_t>(match.position) - i;
  Candidate best{diagonal, window.score(diagonal)};
  if (best.score < kNeighbourThreshold && match.ranked) betterNeighbour(match, i, window, best);
  return best;
}

// The longest exact match may be a chance one: among the other places that
// share a good prefix, the one matching best further on is likelier the
// true counterpart; among equals the nearest, as shorter seeks are cheaper.
void SeedFinder::betterNeighbour(const OldIndex::Match& match, int64_t i, const ScoreWindow& window,
                                 Candidate& best) const {
  auto rank = static_cast<int64_t>(match.rank);
  auto ranks = static_cast<int64_t>(index_.size());
  for (int side = -1; side <= 1; side += 2) {
    for (int64_t k = 1; k <= kNeighbours; ++k) {
      int64_t r = rank + side * k;
      if (r < 0 || r >= ranks) break;
      int64_t diagonal = index_.positionAt(static_cast<size_t>(r)) - i;
      // Suffix order keeps those sharing the prefix together.
      int64_t s = window.seedScore(diagonal, kMinSeed);
      if (s < 0) break;
      bool nearer = haveCurrent_ && std::abs(diagonal - current_) < std::abs(best.diagonal - current_);
      if (s > best.score || (s == best.score && nearer)) best = {diagonal, s};
    }
  }
}

// The seeds are kept while the suffix array is, at the build's peak of
// memory, and doubling their room leaves the old array and the new one side
// by side at the last growth (16 MB for biome's 12). Once a sixteenth of
// the new content is seen, the room grows at once to twice what the seeds
// found so far point to; room never filled is never touched.
void SeedFinder::add(int64_t i, const Seed& seed) {
  if (seeds_.size() == seeds_.capacity()) {
    size_t room = std::max<size_t>(1024, 2 * seeds_.size());
    if (i >= pair_.newSize / 16 && i > 0) {
      double expected = static_cast<double>(seeds_.size()) * static_cast<double>(pair_.newSize) / static_cast<double>(i);
      room = std::max(room, static_cast<size_t>(expected * 2));
    }
    seeds_.reserve(room);
  }
  seeds_.push_back(seed);
}

void SeedFinder::lay(int64_t i, int64_t diagonal) {
  add(i, {roughStart(i, diagonal), diagonal});
  remember(diagonal).laid = i;
}

Recent& SeedFinder::remember(int64_t diagonal) {
  auto it = std::find_if(recent_.begin(), recent_.end(), [&](const Recent& r) { return r.diagonal == diagonal; });
  Recent entry{diagonal, -kReinstateDistance - 1};
  if (it != recent_.end()) {
    entry = *it;
    recent_.erase(it);
  } else if (recent_.size() == kRecentDiagonals) {
    recent_.pop_back();
  }
  recent_.insert(recent_.begin(), entry);
  return recent_.front();
}

// Where a diagonal that matches from i on begins to be worth taking: back
// over equal bytes, then on while at least half of each 8 bytes are equal.
int64_t SeedFinder::roughStart(int64_t i, int64_t diagonal) const {
  int64_t floor = std::max<int64_t>(0, i - kBackReach);
  int64_t start = i;
  while (start > floor && pair_.same(start - 1, diagonal)) --start;
  while (start - 8 >= floor && countSame(pair_, start - 8, start, diagonal) >= 4) start -= 8;
  return std::max<int64_t>(0, start - kBackSlack);
}

}  // namespace

void sortSeeds(std::vector<Seed>& seeds, size_t movesPerSeed) {
  auto byStart = [](const Seed& a, const Seed& b) { return a.start < b.start; };
  size_t budget = movesPerSeed * seeds.size();
  for (size_t k = 1; k < seeds.size(); ++k) {
    Seed seed = seeds[k];
    size_t j = k;
    for (; j > 0 && byStart(seed, seeds[j - 1]) && budget > 0; --j, --budget) seeds[j] = seeds[j - 1];
    // Cut short, the seed still sits before only greater starts: equal
    // ones keep their order for the sort below.
    seeds[j] = seed;
    if (budget == 0) {
      std::stable_sort(seeds.begin(), seeds.end(), byStart);
      return;
    }
  }
}

std::vector<Seed> findSeeds(const OldIndex& oldIndex, const ContentPair& pair, const std::vector<Stretch>& stretches,
                            const std::function<void(double)>& progress) {
  return SeedFinder(oldIndex, pair, stretches).run(progress);
}

}  // namespace drevix
