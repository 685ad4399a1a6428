#include "authoring/delta/cost_model.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace drevix {
namespace {

// Measured against bzip2 on real releases: a tuple costs the control stream
// some 40 bits, but every extra tuple also splits the other two streams, so
// the price that makes the best deltas is higher.
constexpr double kTupleBits = 60;
constexpr double kSeekByteBits = 8;

// Zeros in long runs cost bzip2 next to nothing.
constexpr double kFlatSameBits = 0;
constexpr double kFlatDifferentBits = 8;

// Learned prices: pair counts smoothed towards single counts (kPairWeight
// pseudo-counts), those towards a prior (kPriorWeight pseudo-counts). For
// differences the prior has a share kPriorZero of zeros, and no byte is
// deemed rarer than kPriorFloor of its prior chance, lest what the first
// path avoided (or did not meet) look impossible. Difference bytes come out
// a little dearer than the model says: a changed byte costs bzip2 more than
// its frequency suggests, as it breaks a run of zeros.
constexpr double kPairWeight = 8;
constexpr double kPriorWeight = 256;
constexpr double kPriorZero = 0.97;
constexpr double kPriorFloor = 0.25;
constexpr double kDifferenceScale = 1.2;
constexpr double kExtraScale = 1.0;

struct Prior {
  double zeroShare;  // of the byte 0; the others share the rest evenly
  double floor;      // share of the prior chance no byte goes below
  double chance(int byte) const { return byte == 0 ? zeroShare : (1 - zeroShare) / 255; }
};

constexpr Prior kDifferencePrior{kPriorZero, kPriorFloor};
constexpr Prior kExtraPrior{1.0 / 256, 0};

using PairCounts = std::vector<uint64_t>;

uint16_t costOfBits(double bits) {
  return static_cast<uint16_t>(std::min(bits * kCostUnit + 0.5, 65535.0));
}

// Code lengths of an order-1 model from pair counts, smoothed as above.
std::vector<uint16_t> costsFromCounts(const PairCounts& pairs, double scale, const Prior& prior) {
  std::array<double, 256> single{};
  for (size_t k = 0; k < pairs.size(); ++k) single[k & 255] += static_cast<double>(pairs[k]);
  double total = 0;
  for (double c : single) total += c;
  std::array<double, 256> order0;
  for (int b = 0; b < 256; ++b) order0[b] = (single[b] + kPriorWeight * prior.chance(b)) / (total + kPriorWeight);
  std::vector<uint16_t> costs(256 * 256);
  // Rows of previous bytes never met all come out alike: the first is
  // computed, the others copied (a logarithm per entry is most of the cost).
  int emptyRow = -1;
  for (int previous = 0; previous < 256; ++previous) {
    const uint64_t* row = pairs.data() + previous * 256;
    double rowTotal = 0;
    for (int b = 0; b < 256; ++b) rowTotal += static_cast<double>(row[b]);
    uint16_t* out = costs.data() + previous * 256;
    if (rowTotal == 0 && emptyRow >= 0) {
      std::copy_n(costs.data() + emptyRow * 256, 256, out);
      continue;
    }
    if (rowTotal == 0) emptyRow = previous;
    for (int b = 0; b < 256; ++b) {
      double p = (static_cast<double>(row[b]) + kPairWeight * order0[b]) / (rowTotal + kPairWeight);
      p = std::max(p, prior.floor * prior.chance(b));
      out[b] = costOfBits(-std::log2(p) * scale);
    }
  }
  return costs;
}

}  // namespace

CostModel initialCostModel(const ContentPair& pair) {
  CostModel model;
  model.tuple = static_cast<int64_t>(kTupleBits * kCostUnit);
  model.seekByte = static_cast<int64_t>(kSeekByteBits * kCostUnit);
  model.difference.assign(256 * 256, costOfBits(kFlatDifferentBits));
  for (int previous = 0; previous < 256; ++previous) model.difference[previous * 256] = costOfBits(kFlatSameBits);
  PairCounts pairs(256 * 256);
  uint8_t previous = 0;
  for (int64_t i = 0; i < pair.newSize; ++i) {
    ++pairs[previous * 256 + pair.newData[i]];
    previous = pair.newData[i];
  }
  model.extra = costsFromCounts(pairs, kExtraScale, kExtraPrior);
  return model;
}

void scaleChangedBytes(CostModel& model, double factor) {
  for (size_t k = 0; k < model.difference.size(); ++k) {
    if ((k & 255) != 0) model.difference[k] = costOfBits(model.difference[k] * factor / kCostUnit);
  }
}

void learnDifferenceCosts(CostModel& model, const ContentPair& pair, const std::vector<Run>& runs) {
  PairCounts pairs(256 * 256);
  uint8_t previous = 0;
  forEachDifference(
      pair, runs,
      [&](int64_t same) {
        // Equal stretches are counted at once: one zero after `previous`,
        // the rest after zeros.
        ++pairs[previous * 256];
        pairs[0] += static_cast<uint64_t>(same - 1);
        previous = 0;
      },
      [&](uint8_t difference) {
        ++pairs[previous * 256 + difference];
        previous = difference;
      });
  model.difference = costsFromCounts(pairs, kDifferenceScale, kDifferencePrior);
}

}  // namespace drevix
