/*
 * Checks the text on both sides of the points where rounding or the unit changes, and at both ends
 * of uint64_t.
 */
#include "common/readable_size.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <utility>

namespace drevix {
namespace {

TEST(ReadableSize, DecimalUnitsWithOneDecimal) {
  // 1049 is 10 tenths and 49 bytes, which rounds down; 1050 rounds up.
  const std::pair<uint64_t, const char*> cases[] = {
      {0, "0 B"},           {999, "999 B"},          {1000, "1.0 kB"},         {1049, "1.0 kB"},
      {1050, "1.1 kB"},     {999'949, "999.9 kB"},   {999'950, "1.0 MB"},      {69'000'000, "69.0 MB"},
      {1'234'567'890, "1.2 GB"}, {UINT64_MAX, "18.4 EB"},
  };
  for (const auto& [bytes, text] : cases) EXPECT_EQ(readableSize(bytes), text) << bytes;
}

}  // namespace
}  // namespace drevix
