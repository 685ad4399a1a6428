/*
 * Checks the conversions both ways on known pairs, among them a leap day, the first second past 32
 * signed bits and the latest time, and then the texts that parsing must refuse.
 */
#include "release/utc_time.h"

#include <gtest/gtest.h>

namespace drevix {
namespace {

TEST(UtcTime, ReadsAndWritesTheSameSeconds) {
  const struct {
    const char* text;
    int64_t seconds;
  } cases[] = {
      {"1970-01-01T00:00:00Z", 0},
      {"2000-02-29T12:34:56Z", 951827696},
      {"2038-01-19T03:14:08Z", 2147483648},
      {"2100-03-01T00:00:00Z", 4107542400},
      {"9999-12-31T23:59:59Z", kLatestUtcTime},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parseUtcTime(c.text), c.seconds) << c.text;
    EXPECT_EQ(formatUtcTime(c.seconds), c.text);
  }
}

// Each text breaks one rule, such as 29 February in 2100, which is no leap year.
TEST(UtcTime, RefusesWhatIsNoTime) {
  for (const char* text :
       {"2023-02-29T00:00:00Z", "2100-02-29T00:00:00Z", "2024-04-31T00:00:00Z", "2024-01-01T24:00:00Z",
        "2024-01-01T00:60:00Z", "1969-12-31T23:59:59Z", "2024-01-01T00:00:00", "2024-01-01 00:00:00Z",
        "2024-1-01T00:00:00Z", "+024-01-01T00:00:00Z", ""}) {
    EXPECT_FALSE(parseUtcTime(text)) << text;
  }
}

}  // namespace
}  // namespace drevix
