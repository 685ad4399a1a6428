#include "authoring/delta/seed_finder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

namespace drevix {
namespace {

bool sameSeeds(const std::vector<Seed>& a, const std::vector<Seed>& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](const Seed& x, const Seed& y) { return x.start == y.start && x.diagonal == y.diagonal; });
}

// Whether insertion finishes the sort or the budget hands it on midway, the
// seeds come out as a stable sort puts them: the diagonals tell equal starts
// apart.
TEST(SortSeeds, AsAStableSortWhereverTheBudgetRunsOut) {
  std::mt19937 random(7);
  struct Case {
    const char* name;
    std::vector<Seed> seeds;
  };
  std::vector<Case> cases;
  for (int64_t spread : {0, 3, 300, 1 << 20}) {
    std::vector<Seed> seeds;
    for (int64_t i = 0; i < 5000; ++i) {
      // Found at i, starting a little before it; few distinct starts.
      int64_t back = spread == 0 ? 0 : static_cast<int64_t>(random() % static_cast<uint32_t>(spread));
      seeds.push_back({(i - back) / 4, i});
    }
    cases.push_back({"spread", seeds});
  }
  std::vector<Seed> reversed;
  for (int64_t i = 0; i < 3000; ++i) reversed.push_back({3000 - i, i});
  cases.push_back({"reversed", reversed});
  cases.push_back({"empty", {}});
  cases.push_back({"one", {{5, 1}}});
  for (const Case& c : cases) {
    std::vector<Seed> expected = c.seeds;
    std::stable_sort(expected.begin(), expected.end(), [](const Seed& a, const Seed& b) { return a.start < b.start; });
    for (size_t movesPerSeed : {0, 1, 2, 64, 100000}) {
      std::vector<Seed> sorted = c.seeds;
      sortSeeds(sorted, movesPerSeed);
      EXPECT_TRUE(sameSeeds(sorted, expected)) << c.name << " " << movesPerSeed;
    }
  }
}

}  // namespace
}  // namespace drevix
