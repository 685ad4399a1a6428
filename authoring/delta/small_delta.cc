#include "authoring/delta/small_delta.h"

#include <algorithm>
#include <cstdint>
#include <utility>

#include "authoring/delta/delta_layout.h"
#include "authoring/delta/delta_path.h"
#include "authoring/delta/seed_path.h"

namespace drevix {
namespace {

constexpr int64_t kSmallWeight = 1 << 16;
// Zero runs longer than this compress to nearly the same few bytes whatever
// their length; they are cut to it before delta sizes are compared.
constexpr size_t kZeroRunKept = 1024;
// Sizes measured so differ from the real ones by far less than this.
constexpr size_t kCloseEnough = 64;
// Trying costs a compression per candidate; past this many bytes to
// compress, fixed costs are too small a share of the delta to be worth it.
constexpr size_t kMaxTrialBytes = 128 << 10;
// The variants' paths weigh as many diagonals as the main path: more made
// no smaller delta on any release tried, only a slower one.
constexpr int kVariantDiagonals = 20;

// The difference bytes of the add runs in `runs`, with zero runs cut to
// kZeroRunKept. Equal stretches are stepped over a word at a time, so this
// costs little more than the changed bytes, however large the content.
std::vector<uint8_t> shortDifferences(const ContentPair& pair, const std::vector<Run>& runs) {
  std::vector<uint8_t> out;
  size_t zeros = 0;  // in the run of zeros the output ends with
  forEachDifference(
      pair, runs,
      [&](int64_t count) {
        auto kept = std::min(static_cast<size_t>(count), kZeroRunKept - std::min(zeros, kZeroRunKept));
        out.insert(out.end(), kept, 0);
        zeros += static_cast<size_t>(count);
      },
      [&](uint8_t b) {
        out.push_back(b);
        zeros = 0;
      });
  return out;
}

// What the payload of the delta along `runs` would take, give or take the
// same few bytes for every delta of the same content; 0 when it cannot be
// measured or when more than `limit` bytes would have to be compressed.
// Above `ceiling`, only some size above it. The control and extra streams
// it compresses are left in `kept`, as the entry would hold them.
size_t comparableSize(const ContentPair& pair, const std::vector<Run>& runs, size_t limit, size_t ceiling,
                      CompressedStreams& kept) {
  std::vector<Run> inside = insideOld(pair, runs);
  Delta shorter = deltaOf(pair, inside, /*withDifferences=*/false);
  shorter.difference = shortDifferences(pair, inside);
  if (shorter.difference.size() + shorter.extra.size() > limit) return 0;
  return payloadSize(shorter, ceiling, &kept);
}

bool samePath(const std::vector<Run>& a, const std::vector<Run>& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const Run& x, const Run& y) {
    return x.start == y.start && x.length == y.length && x.add == y.add && (!x.add || x.diagonal == y.diagonal);
  });
}

}  // namespace

bool isSmallDelta(const ContentPair& pair, const std::vector<Run>& runs) {
  int64_t weight = static_cast<int64_t>(kControlTupleSize);  // a leading tuple that only seeks, say
  for (const Run& run : runs) {
    if (run.add) {
      weight += static_cast<int64_t>(kControlTupleSize) + run.length -
                countSame(pair, run.start, run.start + run.length, run.diagonal);
    } else {
      weight += run.length;
    }
    if (weight > kSmallWeight) return false;
  }
  return true;
}

std::vector<Run> smallestDelta(const ContentPair& pair, const std::vector<Seed>& seeds, const CostModel& model,
                               const std::vector<Run>& runs, const std::vector<std::vector<Run>>& others,
                               CompressedStreams* streams) {
  // Tuples cheaper, seeks priced or not, changed bytes dearer (in a small
  // difference stream each new value also costs its Huffman code): which
  // wins depends on how the few tuples and bytes happen to compress.
  struct Variant {
    double tupleScale;
    bool seeks;
    double changedScale;
  };
  constexpr Variant kVariants[] = {{1.0, false, 1.0}, {0.75, true, 1.0}, {0.5, false, 1.0},
                                   {1.0, true, 1.5},  {1.0, true, 2.0},  {0.75, true, 2.0}};
  // Different prices often lead to the same path; each is compressed once,
  // only as far as it takes to tell that it is larger than `ceiling` (no
  // use then), and again only if asked against a higher one. What is
  // compressed as the entry holds it is kept for the path that wins.
  struct Measured {
    std::vector<Run> path;
    size_t size;     // exact unless above `ceiling`
    size_t ceiling;
    CompressedStreams streams;
  };
  std::vector<Measured> measured;
  auto find = [&](const std::vector<Run>& path) -> Measured* {
    for (Measured& known : measured) {
      if (samePath(known.path, path)) return &known;
    }
    return nullptr;
  };
  auto measure = [&](const std::vector<Run>& path, size_t ceiling) {
    if (Measured* known = find(path)) {
      if (known->size <= known->ceiling || known->size > ceiling) return known->size;
      known->size = comparableSize(pair, path, SIZE_MAX, ceiling, known->streams);
      known->ceiling = ceiling;
      return known->size;
    }
    measured.push_back({path, 0, ceiling, {}});
    measured.back().size = comparableSize(pair, path, SIZE_MAX, ceiling, measured.back().streams);
    return measured.back().size;
  };
  std::vector<Run> best = runs;
  measured.push_back({best, 0, SIZE_MAX, {}});
  size_t bestSize = comparableSize(pair, best, kMaxTrialBytes, SIZE_MAX, measured.back().streams);
  if (bestSize == 0) return runs;
  measured.back().size = bestSize;
  for (const Variant& v : kVariants) {
    CostModel variant = model;
    variant.tuple = static_cast<int64_t>(static_cast<double>(model.tuple) * v.tupleScale);
    if (!v.seeks) variant.seekByte = 0;
    scaleChangedBytes(variant, v.changedScale);
    std::vector<Run> candidate = cheapestPath(pair, seeds, variant, kVariantDiagonals);
    size_t size = measure(candidate, bestSize - 1);
    if (size != 0 && size < bestSize) {
      bestSize = size;
      best = std::move(candidate);
    }
  }
  // The greedy paths too. Where one comes close, the real compressed sizes
  // (long zero runs included) decide, so that the result is never larger.
  size_t bestPayload = 0;  // measured when first needed
  auto consider = [&](const std::vector<Run>& path) {
    size_t comparable = measure(path, bestSize + kCloseEnough);
    if (comparable == 0 || comparable > bestSize + kCloseEnough || samePath(path, best)) return;
    // The best's streams are likely the entry's: compressed as it holds them.
    if (bestPayload == 0) {
      Measured* known = find(best);
      bestPayload = payloadSize(pair, best, SIZE_MAX, known ? &known->streams : nullptr);
    }
    size_t size = payloadSize(pair, path, bestPayload - 1);
    if (size != 0 && size < bestPayload) {
      best = path;
      bestPayload = size;
      bestSize = std::min(bestSize, comparable);
    }
  };
  consider(seedPath(pair, seeds));
  for (const std::vector<Run>& path : others) consider(path);
  Measured* known = find(best);
  if (streams && known) *streams = std::move(known->streams);
  return best;
}

}  // namespace drevix
