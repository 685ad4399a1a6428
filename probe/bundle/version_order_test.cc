/*
 * Checks compareVersions against a table of version pairs, running each pair in both orders so
 * that the result must change sign, or stay zero, when the arguments are swapped.
 */
#include <gtest/gtest.h>

#include "probe/bundle/version_order.h"

namespace drevix::probe {
namespace {

// The long numbers include 18446744073709551616, one above the largest unsigned 64-bit value, so a
// comparison that converted them would go wrong. "1..5" gives the number 1 and the rest "..5";
// against "1.1" its missing second number counts as 0, which decides before the rest is looked at.
TEST(VersionOrder, ComparesNumbersByValueThenTheRestAsText) {
  // Each pair is in ascending order, or equal when `same` is set.
  const struct {
    const char* lower;
    const char* higher;
    bool same;
  } cases[] = {
      {"9.12", "10.2", false},
      {"1.2", "1.10", false},
      {"1.2.3", "1.2.4", false},
      {"1.2", "1.2.1", false},
      {"2", "2.0", true},
      {"2.0.0", "2", true},
      {"007", "7", true},
      {"0", "", true},
      {"", "0.1", false},
      {"99999999999999999999998", "99999999999999999999999", false},
      {"18446744073709551615", "18446744073709551616", false},
      {"1.0", "1.0b1", false},
      {"1.0a", "1.0b", false},
      {"1.0B", "1.0a", false},  // text compares byte by byte
      {"1.0b9", "1.1", false},
      {"abc", "1", false},
      {"1.", "1.x", false},
      {"1..5", "1.1", false},  // numbers stop at the double dot
      {"same", "same", true},
  };
  for (const auto& c : cases) {
    if (c.same) {
      EXPECT_EQ(compareVersions(c.lower, c.higher), 0) << c.lower << " vs " << c.higher;
      EXPECT_EQ(compareVersions(c.higher, c.lower), 0) << c.higher << " vs " << c.lower;
    } else {
      EXPECT_LT(compareVersions(c.lower, c.higher), 0) << c.lower << " < " << c.higher;
      EXPECT_GT(compareVersions(c.higher, c.lower), 0) << c.higher << " > " << c.lower;
    }
  }
}

}  // namespace
}  // namespace drevix::probe
