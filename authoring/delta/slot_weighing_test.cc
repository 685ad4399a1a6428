#include "authoring/delta/slot_weighing.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "authoring/delta/cost_model.h"
#include "authoring/delta/delta_path.h"
#include "authoring/delta/old_index.h"
#include "authoring/delta/seed_finder.h"
#include "authoring/delta/stretch_finder.h"
#include "testing/test_util.h"

namespace drevix {
namespace {

using testing::Bytes;

constexpr int64_t kFar = INT64_MAX / 4;  // the cost of a slot that enters afresh

// Slot states as the search leaves them, drawn from few values so that
// costs tie with each other, with fresh entries and with the extra state.
Slots randomSlots(std::mt19937_64& random, int64_t i, int64_t oldSize) {
  Slots slots;
  for (int j = 0; j < kSlots; ++j) {
    slots.diagonal[j] = static_cast<int64_t>(random() % static_cast<uint64_t>(oldSize - 3)) - i;
    slots.cost[j] = random() % 8 == 0 ? kFar : 1000 + static_cast<int64_t>(random() % 40);
    slots.enter[j] = static_cast<int64_t>(random() % 40);
    slots.lastUseful[j] = static_cast<int64_t>(random() % static_cast<uint64_t>(i + 1));
    slots.lastDifference[j] = static_cast<int32_t>(random() % 256);
  }
  return slots;
}

bool sameSlots(const Slots& a, const Slots& b, int live) {
  for (int j = 0; j < live; ++j) {
    if (a.cost[j] != b.cost[j] || a.lastUseful[j] != b.lastUseful[j] || a.lastDifference[j] != b.lastDifference[j]) {
      return false;
    }
  }
  return true;
}

TEST(SlotWeighing, VectorsWeighAsThePortableLoop) {
  if (!slotVectorsAvailable()) GTEST_SKIP() << "this machine has no slot vectors";
  std::mt19937_64 random(7);
  Bytes oldBytes = testing::randomBytes(4096, 8);
  // Prices of few values too, and the last entry, which only a difference
  // of 255 after 255 reads, unlike its neighbour.
  std::vector<uint16_t> prices(65536);
  for (uint16_t& p : prices) p = static_cast<uint16_t>(random() % 16);
  prices[65534] = 0xffff;
  prices[65535] = 7000;
  for (int round = 0; round < 20000; ++round) {
    int live = 1 + round % kSlots;
    int64_t i = static_cast<int64_t>(random() % 4096);
    ContentPair pair{oldBytes.data(), static_cast<int64_t>(oldBytes.size()), nullptr, 0};
    Slots portable = randomSlots(random, i, pair.oldSize);
    // Some slots face the last old bytes, differences of 255 after 255.
    if (round % 5 == 0) {
      portable.diagonal[0] = pair.oldSize - 4 - i;
      portable.lastDifference[0] = 255;
    }
    Slots vectors = portable;
    Weighing start{i,
                   1000 + static_cast<int64_t>(random() % 20),
                   static_cast<uint8_t>(random()),
                   1000 + static_cast<int64_t>(random() % 60),
                   kExtraState,
                   0};
    Weighing a = start, b = start;
    weighSlots<true>(portable, live, pair, prices.data(), a);
    weighSlotsInVectors(vectors, live, pair, prices.data(), b);
    ASSERT_EQ(a.best, b.best) << round;
    ASSERT_EQ(a.state, b.state) << round;
    ASSERT_EQ(a.stayed, b.stayed) << round;
    ASSERT_TRUE(sameSlots(portable, vectors, live)) << round;
    // Slots past `live` are left as they were.
    Slots untouched = randomSlots(random, i, pair.oldSize);
    Slots weighed = untouched;
    Weighing c = start;
    weighSlotsInVectors(weighed, live, pair, prices.data(), c);
    for (int j = live; j < kSlots; ++j) {
      ASSERT_EQ(weighed.cost[j], untouched.cost[j]) << round;
      ASSERT_EQ(weighed.lastUseful[j], untouched.lastUseful[j]) << round;
      ASSERT_EQ(weighed.lastDifference[j], untouched.lastDifference[j]) << round;
    }
  }
}

// The whole search, on contents whose many small edits keep every slot busy
// and whose diagonals reach past both ends of the old content.
TEST(SlotWeighing, PathsAreTheSameEitherWay) {
  for (uint64_t seed = 1; seed <= 6; ++seed) {
    Bytes oldBytes = testing::randomBytes(60000, seed);
    Bytes newBytes;
    std::mt19937_64 random(seed);
    while (newBytes.size() < 70000) {
      size_t from = random() % oldBytes.size();
      size_t length = 8 + random() % 300;
      for (size_t k = from; k < from + length && k < oldBytes.size(); ++k) {
        newBytes.push_back(random() % 23 == 0 ? static_cast<uint8_t>(random()) : oldBytes[k]);
      }
      if (random() % 4 == 0) newBytes.insert(newBytes.end(), random() % 64, 0);
    }
    ContentPair pair{oldBytes.data(), static_cast<int64_t>(oldBytes.size()), newBytes.data(),
                     static_cast<int64_t>(newBytes.size())};
    std::vector<Stretch> stretches = findStretches(pair);
    OldIndex index;
    ASSERT_EQ(index.build(pair, stretches).detail(), "");
    std::vector<Seed> seeds = findSeeds(index, pair, stretches, {});
    // Seeds far off the old content too, whose slots face old bytes that
    // are not there.
    seeds.push_back({100, -50000});
    seeds.push_back({200, 55000});
    std::stable_sort(seeds.begin(), seeds.end(), [](const Seed& a, const Seed& b) { return a.start < b.start; });
    CostModel model = initialCostModel(pair);
    for (int live : {1, 4, 5, 20, kMaxLiveDiagonals}) {
      std::vector<drevix::Run> fastest = cheapestPath(pair, seeds, model, live, PathKernel::kFastest);
      std::vector<drevix::Run> portable = cheapestPath(pair, seeds, model, live, PathKernel::kPortable);
      ASSERT_EQ(fastest.size(), portable.size()) << seed << " " << live;
      for (size_t k = 0; k < fastest.size(); ++k) {
        const drevix::Run& a = fastest[k];
        const drevix::Run& b = portable[k];
        ASSERT_TRUE(a.start == b.start && a.length == b.length && a.add == b.add && a.diagonal == b.diagonal)
            << seed << " " << live << " run " << k;
      }
    }
  }
}

}  // namespace
}  // namespace drevix
