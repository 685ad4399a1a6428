#include "authoring/matcher.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "authoring/suffix_array.h"

namespace drevix {
namespace {

// ---- tunables (dev) ----
double envOr(const char* name, double fallback) {
  const char* v = std::getenv(name);
  return v ? std::atof(v) : fallback;
}

constexpr int kUnit = 256;  // cost units per bit
int64_t kTuple = static_cast<int64_t>(envOr("DX_T", 60) * kUnit);
double kGammaDiff = envOr("DX_GD", 1.4);
double kGammaExtra = envOr("DX_GE", 1.0);
double kAlpha = envOr("DX_ALPHA", 8);
int kPasses = static_cast<int>(envOr("DX_PASSES", 2));

// Estimated bits (in 1/16) of a byte in the difference or extra stream given
// the byte before it in the same stream, and of a control tuple.
struct CostModel {
  std::vector<uint16_t> difference;  // [previous * 256 + byte]
  std::vector<uint16_t> extra;
  int64_t tuple = 0;
};

size_t kMinSeed = static_cast<size_t>(envOr("DX_MINSEED", 8));
size_t kWindow = static_cast<size_t>(envOr("DX_WINDOW", 256));
size_t kMargin = static_cast<size_t>(envOr("DX_MARGIN", 8));
int64_t kBackSlack = static_cast<int64_t>(envOr("DX_BACK", 16));
int64_t kGate = static_cast<int64_t>(envOr("DX_GATE", 0));
int64_t kSkipMin = static_cast<int64_t>(envOr("DX_SKIPMIN", 64));
int64_t kSkipTail = static_cast<int64_t>(envOr("DX_SKIPTAIL", 16));
int64_t kExpire = static_cast<int64_t>(envOr("DX_EXPIRE", 1e15));

// A diagonal the path may take from new position `start` on: new byte i faces
// old byte i + diagonal.
struct Seed {
  int64_t start;
  int64_t diagonal;
};

struct Texts {
  const uint8_t* old;
  int64_t oldSize;
  const uint8_t* now;
  int64_t newSize;

  // The old byte facing new byte i on `diagonal`; outside the old content
  // the applier adds nothing, as if it were 0.
  uint8_t oldAt(int64_t i, int64_t diagonal) const {
    int64_t o = i + diagonal;
    return o >= 0 && o < oldSize ? old[o] : 0;
  }
  bool same(int64_t i, int64_t diagonal) const { return now[i] == oldAt(i, diagonal); }
};

// Where a match found at new position i on `diagonal` really begins: equal
// bytes before it, no further back than `floor`.
int64_t extendBack(const Texts& t, int64_t i, int64_t diagonal, int64_t floor) {
  while (i > floor && i + diagonal > 0 && t.same(i - 1, diagonal)) --i;
  return i;
}

// Number of equal bytes on `diagonal` in new [from, to).
size_t countSame(const Texts& t, int64_t from, int64_t to, int64_t diagonal) {
  size_t n = 0;
  for (int64_t i = from; i < to; ++i) n += t.same(i, diagonal);
  return n;
}

size_t kRecent = static_cast<size_t>(envOr("DX_RECENT", 16));
int64_t kScoreWindow = static_cast<int64_t>(envOr("DX_SW", 32));
int64_t kReinstate = static_cast<int64_t>(envOr("DX_REIN", 24));
int64_t kReseed = static_cast<int64_t>(envOr("DX_RESEED", 128));
int64_t kBackMax = static_cast<int64_t>(envOr("DX_BACKMAX", 256));

// Where a diagonal that matches from new position i on starts to be worth
// taking: walking back while at least half of each 8 bytes still match.
int64_t approximateStart(const Texts& t, int64_t i, int64_t diagonal) {
  int64_t start = extendBack(t, i, diagonal, std::max<int64_t>(0, i - kBackMax));
  while (start >= 8 && i - start < kBackMax && countSame(t, start - 8, start, diagonal) >= 4) start -= 8;
  return std::max<int64_t>(0, start - kBackSlack);
}

struct Recent {
  int64_t diagonal;
  int64_t seeded;  // last new position a seed for it was laid
};

std::vector<Seed> findSeeds(const SuffixArray& sa, const Texts& t, const ProgressFn& progress) {
  std::vector<Seed> seeds;
  std::vector<Recent> recent;  // most recent first
  auto remember = [&](int64_t diagonal, int64_t seeded) {
    auto it = std::find_if(recent.begin(), recent.end(), [&](const Recent& r) { return r.diagonal == diagonal; });
    if (it != recent.end()) {
      seeded = std::max(seeded, it->seeded);
      recent.erase(it);
    } else if (recent.size() == kRecent) {
      recent.pop_back();
    }
    recent.insert(recent.begin(), {diagonal, seeded});
  };
  bool haveCurrent = false;
  int64_t current = 0;
  int64_t lastSameCurrent = 0;
  size_t misses = 0;
  int64_t nextReport = 1 << 20;
  for (int64_t i = 0; i < t.newSize;) {
    if (i >= nextReport) {
      if (progress) progress("matching", static_cast<double>(i) / static_cast<double>(t.newSize));
      nextReport += 1 << 20;
    }
    if (haveCurrent && t.same(i, current)) {
      // The path forgets diagonals that stop matching; remind it.
      if (i - lastSameCurrent > kExpire / 2) seeds.push_back({std::max<int64_t>(0, i - kBackSlack), current});
      lastSameCurrent = i;
      ++i;
      continue;
    }
    // A lone change on a diagonal that goes on matching: no search.
    if (haveCurrent && kGate > 0 && i + 17 <= t.newSize &&
        static_cast<int64_t>(countSame(t, i + 1, i + 17, current)) >= kGate) {
      ++i;
      continue;
    }
    int64_t windowEnd = std::min(t.newSize, i + kScoreWindow);
    // Diagonals used lately often come back (code shifted by a few bytes
    // here and there); weigh them against the longest exact match.
    int64_t bestScore = 0;
    int64_t bestDiagonal = 0;
    bool bestIsNew = false;
    for (Recent& r : recent) {
      int64_t score = static_cast<int64_t>(countSame(t, i, windowEnd, r.diagonal));
      if (score >= kReinstate && i - r.seeded > kReseed) {
        seeds.push_back({approximateStart(t, i, r.diagonal), r.diagonal});
        r.seeded = i;
      }
      if (score > bestScore) {
        bestScore = score;
        bestDiagonal = r.diagonal;
      }
    }
    TextMatch match = sa.longestMatch(t.now + i, static_cast<size_t>(t.newSize - i));
    if (match.length >= kMinSeed) {
      int64_t diagonal = static_cast<int64_t>(match.position) - i;
      int64_t score = static_cast<int64_t>(countSame(t, i, windowEnd, diagonal));
      if (score > bestScore + static_cast<int64_t>(kMargin) || match.length > kWindow) {
        bestScore = score;
        bestDiagonal = diagonal;
        bestIsNew = true;
      }
    }
    if (bestScore < static_cast<int64_t>(kMinSeed)) {
      ++misses;
      i += 1 + static_cast<int64_t>(std::min<size_t>(misses / 16, 16));
      continue;
    }
    misses = 0;
    if (bestIsNew || !haveCurrent || bestDiagonal != current) {
      seeds.push_back({approximateStart(t, i, bestDiagonal), bestDiagonal});
      remember(bestDiagonal, i);
    } else {
      remember(bestDiagonal, 0);
    }
    haveCurrent = true;
    current = bestDiagonal;
    lastSameCurrent = i;
    ++i;
  }
  std::stable_sort(seeds.begin(), seeds.end(), [](const Seed& a, const Seed& b) { return a.start < b.start; });
  return seeds;
}

// ---- path: per byte, extra or add on one of a few live diagonals ----

constexpr int kSlots = 32;
constexpr uint8_t kExtraState = kSlots;
constexpr uint8_t kStartState = kSlots + 1;
constexpr int64_t kInfinity = std::numeric_limits<int64_t>::max() / 4;

struct Run {
  int64_t start;
  int64_t length;
  bool add;
  int64_t diagonal;
};

struct SlotChange {
  int64_t position;  // first new position the slot holds its new diagonal
  int slot;
  bool wasUsed;
  int64_t previous;
};

class PathFinder {
 public:
  PathFinder(const Texts& t, const CostModel& model) : t_(t), model_(model) {}

  std::vector<Run> run(const std::vector<Seed>& seeds);

 private:
  void activate(int64_t diagonal, int64_t position);
  int64_t skipRun(int64_t i, int64_t limit, int64_t& noRunBefore);
  std::vector<Run> traceBack();

  const Texts& t_;
  const CostModel& model_;
 public:
  bool skipEnabled_ = true;
  long skips_ = 0, skipped_ = 0;
 private:
  std::array<uint8_t, kSlots> lastDifference_{};
  std::array<int64_t, kSlots> cost_{};
  std::array<int64_t, kSlots> diagonal_{};
  std::array<int64_t, kSlots> lastUseful_{};
  std::array<bool, kSlots> used_{};
  std::array<int, kSlots> live_{};
  int liveCount_ = 0;
  uint8_t bestState_ = kStartState;
  std::vector<uint8_t> from_;     // per position: the best state just before it
  std::vector<uint32_t> stayed_;  // per position: slots that kept their diagonal
  std::vector<SlotChange> changes_;
};

void PathFinder::activate(int64_t diagonal, int64_t position) {
  int victim = -1;
  for (int j = 0; j < kSlots; ++j) {
    if (used_[j] && diagonal_[j] == diagonal) {
      lastUseful_[j] = std::max(lastUseful_[j], position);
      return;
    }
    if (!used_[j]) {
      if (victim < 0 || used_[victim]) victim = j;
    } else if (j != bestState_ && (victim < 0 || (used_[victim] && lastUseful_[j] < lastUseful_[victim]))) {
      victim = j;
    }
  }
  if (victim < 0) return;
  if (!used_[victim]) live_[liveCount_++] = victim;
  changes_.push_back({position, victim, used_[victim], diagonal_[victim]});
  used_[victim] = true;
  diagonal_[victim] = diagonal;
  lastUseful_[victim] = position;
  lastDifference_[victim] = 0;
  cost_[victim] = kInfinity;
}

// Inside a long stretch of equal bytes on the best diagonal, with every other
// slot already no better than a fresh entry, no other choice can pay off: the
// path is pinned to it without weighing the others, which re-enter afresh. Returns how many positions were decided so.
int64_t PathFinder::skipRun(int64_t i, int64_t limit, int64_t& noRunBefore) {
  int j = bestState_;
  int64_t d = diagonal_[j];
  // Only when entering afresh is already as good as any other slot's history.
  for (int n = 0; n < liveCount_; ++n) {
    int other = live_[n];
    if (other != j && cost_[other] < cost_[j] + model_.tuple) return 0;
  }
  int64_t end = std::min(limit, t_.oldSize - d);
  if (i + d < 0) return 0;
  // Where copying is cheaper than adding (zero padding, say) the path may
  // prefer extra bytes, so such bytes end the stretch too.
  int64_t same = model_.difference[0];
  int64_t gain = 0;  // most a detour through extra bytes could save so far
  int64_t k = i;
  while (k < end && t_.now[k] == t_.old[k + d] && gain < model_.tuple / 8) {
    gain = std::max<int64_t>(0, gain + same - model_.extra[(k > 0 ? t_.now[k - 1] : 0) * 256 + t_.now[k]]);
    ++k;
  }
  noRunBefore = k;
  int64_t skip = k - i - kSkipTail;
  if (k - i < kSkipMin) return 0;
  ++skips_;
  skipped_ += skip;
  for (int64_t p = i; p < i + skip; ++p) {
    from_[static_cast<size_t>(p)] = static_cast<uint8_t>(j);
    stayed_[static_cast<size_t>(p)] = 1u << j;
  }
  cost_[j] += model_.difference[lastDifference_[j] * 256] + (skip - 1) * model_.difference[0];
  lastDifference_[j] = 0;
  lastUseful_[j] = i + skip - 1;
  for (int n = 0; n < liveCount_; ++n) {
    int other = live_[n];
    if (other == j) continue;
    cost_[other] = kInfinity;
    lastDifference_[other] = static_cast<uint8_t>(t_.now[i + skip - 1] - t_.oldAt(i + skip - 1, diagonal_[other]));
  }
  return skip;
}

std::vector<Run> PathFinder::run(const std::vector<Seed>& seeds) {
  from_.resize(static_cast<size_t>(t_.newSize));
  stayed_.resize(static_cast<size_t>(t_.newSize));
  int64_t best = 0;
  size_t next = 0;
  int64_t noRunBefore = 0;
  for (int64_t i = 0; i < t_.newSize; ++i) {
    while (next < seeds.size() && seeds[next].start <= i) activate(seeds[next++].diagonal, i);
    if (skipEnabled_ && i >= noRunBefore && bestState_ < kSlots) {
      int64_t limit = next < seeds.size() ? std::min(seeds[next].start, t_.newSize) : t_.newSize;
      int64_t skip = skipRun(i, limit, noRunBefore);
      if (skip > 0) {
        best = cost_[bestState_];
        i += skip - 1;
        continue;
      }
    }
    int64_t enter = best + model_.tuple;
    uint32_t stayed = 0;
    uint8_t now = t_.now[i];
    uint8_t before = i > 0 ? t_.now[i - 1] : 0;
    int64_t newBest = (bestState_ == kStartState ? enter : best) + model_.extra[before * 256 + now];
    uint8_t newBestState = kExtraState;
    for (int k = 0; k < liveCount_; ++k) {
      int j = live_[k];
      if (i - lastUseful_[j] > kExpire && j != bestState_) {
        used_[j] = false;
        live_[k--] = live_[--liveCount_];
        continue;
      }
      int64_t c = cost_[j];
      if (c <= enter) {
        stayed |= 1u << j;
        lastUseful_[j] = i;
      } else {
        c = enter;
      }
      uint8_t difference = static_cast<uint8_t>(now - t_.oldAt(i, diagonal_[j]));
      c += model_.difference[lastDifference_[j] * 256 + difference];
      lastDifference_[j] = difference;
      cost_[j] = c;
      if (c < newBest) {
        newBest = c;
        newBestState = static_cast<uint8_t>(j);
      }
    }
    from_[static_cast<size_t>(i)] = bestState_;
    stayed_[static_cast<size_t>(i)] = stayed;
    best = newBest;
    bestState_ = newBestState;
  }
  if (std::getenv("DX_DEBUG")) std::fprintf(stderr, "dp best=%.0f bytes skips=%ld skipped=%ld\n", best / (8.0 * kUnit), skips_, skipped_);
  return traceBack();
}

std::vector<Run> PathFinder::traceBack() {
  std::vector<Run> runs;
  uint8_t state = bestState_;
  bool extend = false;
  for (int64_t i = t_.newSize - 1; i >= 0; --i) {
    while (!changes_.empty() && changes_.back().position > i) {
      const SlotChange& c = changes_.back();
      used_[c.slot] = c.wasUsed;
      diagonal_[c.slot] = c.previous;
      changes_.pop_back();
    }
    bool add = state != kExtraState;
    if (extend) {
      runs.back().start = i;
      ++runs.back().length;
    } else {
      runs.push_back({i, 1, add, add ? diagonal_[state] : 0});
    }
    if (add && (stayed_[static_cast<size_t>(i)] >> state & 1u)) {
      extend = true;
      continue;
    }
    uint8_t previous = from_[static_cast<size_t>(i)];
    extend = !add && previous == kExtraState;
    state = previous;
  }
  std::reverse(runs.begin(), runs.end());
  return runs;
}

Delta deltaOf(const Texts& t, const std::vector<Run>& runs) {
  Delta delta;
  int64_t oldAfterAdd = 0;
  for (const Run& run : runs) {
    if (run.add) {
      int64_t oldStart = run.start + run.diagonal;
      if (delta.tuples.empty() && oldStart != 0) delta.tuples.push_back({0, 0, 0});
      if (!delta.tuples.empty()) delta.tuples.back().oldSeek = oldStart - oldAfterAdd;
      delta.tuples.push_back({run.length, 0, 0});
      oldAfterAdd = oldStart + run.length;
      for (int64_t i = run.start; i < run.start + run.length; ++i)
        delta.difference.push_back(static_cast<uint8_t>(t.now[i] - t.oldAt(i, run.diagonal)));
    } else {
      if (delta.tuples.empty()) delta.tuples.push_back({0, 0, 0});
      delta.tuples.back().extraLength += run.length;
      delta.extra.insert(delta.extra.end(), t.now + run.start, t.now + run.start + run.length);
    }
  }
  return delta;
}

uint16_t bitsToCost(double bits) { return static_cast<uint16_t>(std::min(bits * kUnit + 0.5, 65535.0)); }

// Before anything is known about the differences: equal bytes nearly free,
// others a fixed price.
std::vector<uint16_t> priorDifferenceCosts() {
  std::vector<uint16_t> costs(256 * 256, bitsToCost(envOr("DX_C1", 8.0)));
  for (int previous = 0; previous < 256; ++previous) costs[previous * 256] = bitsToCost(envOr("DX_C0", 0.02));
  return costs;
}

// Order-1 code lengths from pair counts, smoothed towards the order-0 ones so
// that pairs never seen still get a finite price.
double kLambda = envOr("DX_LAMBDA", 0.25);
double kPriorZero = envOr("DX_PZERO", 0.97);

std::vector<uint16_t> costsFromCounts(const std::vector<uint32_t>& pairs, double gamma, bool mixPrior = false) {
  std::array<double, 256> single{};
  double total = 0;
  for (size_t k = 0; k < pairs.size(); ++k) single[k & 255] += pairs[k];
  for (double c : single) total += c;
  std::vector<uint16_t> costs(256 * 256);
  for (int previous = 0; previous < 256; ++previous) {
    double row = 0;
    for (int b = 0; b < 256; ++b) row += pairs[previous * 256 + b];
    for (int b = 0; b < 256; ++b) {
      double p0 = (single[b] + 0.5) / (total + 128.0);
      double p = (pairs[previous * 256 + b] + kAlpha * p0) / (row + kAlpha);
      if (mixPrior) p = (1 - kLambda) * p + kLambda * (b == 0 ? kPriorZero : (1 - kPriorZero) / 255);
      costs[previous * 256 + b] = bitsToCost(-std::log2(p) * gamma);
    }
  }
  return costs;
}

std::vector<uint16_t> extraCosts(const Texts& t) {
  std::vector<uint32_t> pairs(256 * 256);
  uint8_t previous = 0;
  for (int64_t i = 0; i < t.newSize; ++i) {
    ++pairs[previous * 256 + t.now[i]];
    previous = t.now[i];
  }
  return costsFromCounts(pairs, kGammaExtra);
}

std::vector<uint16_t> learnedDifferenceCosts(const Texts& t, const std::vector<Run>& runs) {
  std::vector<uint32_t> pairs(256 * 256);
  uint8_t previous = 0;
  for (const Run& run : runs) {
    if (!run.add) continue;
    for (int64_t i = run.start; i < run.start + run.length; ++i) {
      uint8_t difference = static_cast<uint8_t>(t.now[i] - t.oldAt(i, run.diagonal));
      ++pairs[previous * 256 + difference];
      previous = difference;
    }
  }
  return costsFromCounts(pairs, kGammaDiff, true);
}

}  // namespace

Delta computeDelta(const uint8_t* oldData, size_t oldSize, const uint8_t* newData, size_t newSize,
                   const ProgressFn& progress) {
  Texts t{oldData, static_cast<int64_t>(oldSize), newData, static_cast<int64_t>(newSize)};
  std::vector<Seed> seeds;
  {
    if (progress) progress("sorting", 0.0);
    SuffixArray sa;
    if (sa.build(oldData, oldSize).empty()) {
      if (progress) progress("matching", 0.0);
      seeds = findSeeds(sa, t, progress);
    }
  }
  if (progress) progress("path", 0.0);
  if (const char* dump = std::getenv("DX_SEEDS")) {
    FILE* f = std::fopen(dump, "w");
    for (const Seed& r : seeds) std::fprintf(f, "%ld %ld\n", r.start, r.diagonal);
    std::fclose(f);
  }
  CostModel model;
  model.tuple = kTuple;
  model.extra = extraCosts(t);
  model.difference = priorDifferenceCosts();
  PathFinder first(t, model);
  first.skipEnabled_ = static_cast<int>(envOr("DX_SKIPPASS", 3)) & 1;
  std::vector<Run> runs = first.run(seeds);
  if (const char* dump = std::getenv("DX_DUMP1")) {
    FILE* f = std::fopen(dump, "w");
    for (const Run& r : runs) std::fprintf(f, "%ld %ld %d %ld\n", r.start, r.length, r.add ? 1 : 0, r.diagonal);
    std::fclose(f);
  }
  for (int pass = 1; pass < kPasses; ++pass) {
    model.difference = learnedDifferenceCosts(t, runs);
    if (std::getenv("DX_PROBE") && t.newSize > 9411590) {
      double a = 0, e = 0, a2 = 0;
      uint8_t prev = 0, prev2 = 0;
      for (int64_t i = 9339809; i < 9411590; ++i) {
        uint8_t d = static_cast<uint8_t>(t.now[i] - t.oldAt(i, -38000));
        a += model.difference[prev * 256 + d];
        prev = d;
        uint8_t d2 = static_cast<uint8_t>(t.now[i] - t.oldAt(i, -38048));
        a2 += model.difference[prev2 * 256 + d2];
        prev2 = d2;
        e += model.extra[t.now[i - 1] * 256 + t.now[i]];
      }
      std::fprintf(stderr, "probe: add(-38000)=%.0f add(-38048)=%.0f extra=%.0f bytes\n", a / (8 * kUnit), a2 / (8 * kUnit), e / (8 * kUnit));
    }
    PathFinder finder(t, model);
    finder.skipEnabled_ = (static_cast<int>(envOr("DX_SKIPPASS", 3)) >> pass) & 1;
    runs = finder.run(seeds);
  }
  if (const char* dump = std::getenv("DX_DUMP")) {
    FILE* f = std::fopen(dump, "w");
    for (const Run& r : runs) std::fprintf(f, "%ld %ld %d %ld\n", r.start, r.length, r.add ? 1 : 0, r.diagonal);
    std::fclose(f);
  }
  if (std::getenv("DX_DEBUG")) {
    double diffBits = 0, extraBits = 0;
    size_t tuples = 0;
    uint8_t prevD = 0, prevE = 0;
    for (const Run& run : runs) {
      if (run.add) ++tuples;
      for (int64_t i = run.start; i < run.start + run.length; ++i) {
        if (run.add) {
          uint8_t d = static_cast<uint8_t>(t.now[i] - t.oldAt(i, run.diagonal));
          diffBits += model.difference[prevD * 256 + d] / double(kUnit);
          prevD = d;
        } else {
          uint8_t b = t.now[i];
          extraBits += model.extra[(i > 0 ? t.now[i - 1] : 0) * 256 + b] / double(kUnit);
          prevE = b;
        }
      }
    }
    (void)prevE;
    std::fprintf(stderr, "model: diff=%.0f extra=%.0f tuples~%zu ctrl=%.0f bytes\n", diffBits / 8, extraBits / 8, tuples,
                 tuples * model.tuple / (8.0 * kUnit));
  }
  if (progress) progress("emit", 0.0);
  if (progress) progress("matching", 1.0);
  return deltaOf(t, runs);
}

}  // namespace drevix
