#include "authoring/delta/small_delta.h"

#include "authoring/delta/delta_layout.h"
#include "authoring/delta/delta_path.h"
#include "authoring/delta/greedy_path.h"

namespace drevix {
namespace {

constexpr int64_t kSmallWeight = 1 << 16;
// Zero runs longer than this compress to nearly the same few bytes whatever
// their length; they are cut to it before delta sizes are compared.
constexpr size_t kZeroRunKept = 1024;
// Sizes measured so differ from the real ones by far less than this.
constexpr size_t kCloseEnough = 64;

std::vector<uint8_t> withShortZeroRuns(const std::vector<uint8_t>& bytes) {
  std::vector<uint8_t> out;
  size_t zeros = 0;
  for (uint8_t b : bytes) {
    zeros = b == 0 ? zeros + 1 : 0;
    if (zeros <= kZeroRunKept) out.push_back(b);
  }
  return out;
}

// What the payload of `delta` would take, give or take the same few bytes
// for every delta of the same content.
size_t comparableSize(const Delta& delta) {
  Delta shorter;
  shorter.tuples = delta.tuples;
  shorter.difference = withShortZeroRuns(delta.difference);
  shorter.extra = delta.extra;
  return payloadSize(shorter);
}

}  // namespace

bool isSmallDelta(const Delta& delta) {
  int64_t weight = static_cast<int64_t>(delta.extra.size() + delta.tuples.size() * kControlTupleSize);
  for (uint8_t d : delta.difference) {
    weight += d != 0;
    if (weight > kSmallWeight) return false;
  }
  return weight <= kSmallWeight;
}

Delta smallestDelta(const ContentPair& pair, const std::vector<Seed>& seeds, const CostModel& model, Delta delta) {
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
  size_t bestSize = comparableSize(delta);
  for (const Variant& v : kVariants) {
    CostModel variant = model;
    variant.tuple = static_cast<int64_t>(static_cast<double>(model.tuple) * v.tupleScale);
    if (!v.seeks) variant.seekByte = 0;
    scaleChangedBytes(variant, v.changedScale);
    Delta candidate = deltaOf(pair, cheapestPath(pair, seeds, variant, kMaxLiveDiagonals));
    size_t size = comparableSize(candidate);
    if (size != 0 && size < bestSize) {
      bestSize = size;
      delta = std::move(candidate);
    }
  }
  // The greedy path too. Where it comes close, the real compressed sizes
  // (long zero runs included) decide, so that the result is never larger.
  Delta greedy = deltaOf(pair, greedyPath(pair, seeds));
  size_t greedyComparable = comparableSize(greedy);
  if (greedyComparable == 0 || greedyComparable > bestSize + kCloseEnough) return delta;
  size_t greedySize = payloadSize(greedy);
  if (greedySize != 0 && greedySize < payloadSize(delta)) delta = std::move(greedy);
  return delta;
}

}  // namespace drevix
