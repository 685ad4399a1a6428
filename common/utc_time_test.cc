/*
 * Checks the calendar conversions against fixed dates and against each other, then the text form
 * at its limits. Tables pin known day and second counts in both directions, and a day-by-day walk
 * covers the dates between. The remaining tests take negative seconds, the ends of int64, leap
 * years below zero, clamped output and refused input.
 */
#include "common/utc_time.h"

#include <gtest/gtest.h>

#include <cstdint>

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
    // A refused text yields an empty optional, which equals no number, so it fails here without
    // being dereferenced.
    EXPECT_EQ(parseUtcTime(c.text), c.seconds) << c.text;
    EXPECT_EQ(formatUtcTime(c.seconds), c.text);
  }
}

// Dates either side of the epoch and of the year 0, the leap rules at
// century and 400-year boundaries, and years before 1 BC.
TEST(UtcTime, CountsDaysEitherSideOfTheEpochAndOfYearZero) {
  const struct {
    int64_t year;
    unsigned month, day;
    int64_t days;
  } cases[] = {
      {1970, 1, 1, 0},
      {1969, 12, 31, -1},
      {1968, 2, 29, -672},
      {1900, 3, 1, -25508},
      {1900, 2, 28, -25509},
      {2000, 2, 29, 11016},
      {2000, 3, 1, 11017},
      {1, 1, 1, -719162},
      {0, 12, 31, -719163},
      {0, 2, 29, -719469},
      {0, 1, 1, -719528},
      {-1, 12, 31, -719529},
      {-1, 1, 1, -719893},
      {-4, 2, 29, -720930},
      {-100, 3, 1, -755993},
      {-399, 1, 1, -865259},
      {-400, 1, 1, -865625},
      {-401, 12, 31, -865626},
      {9999, 12, 31, 2932896},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(daysFromCivil(c.year, c.month, c.day), c.days) << c.year << "-" << c.month << "-" << c.day;
    // Midnight of the same day must give the date back, so each row tests both directions.
    CivilTime back = civilFromUnixSeconds(c.days * 86400);
    EXPECT_EQ(back.year, c.year) << c.days;
    EXPECT_EQ(back.month, c.month) << c.days;
    EXPECT_EQ(back.day, c.day) << c.days;
  }
}

// Starts from the last day of -801, so that the first step already crosses a year. The round trip
// ties each date to its count; the checks on `before` make sure that no month ends early or late
// and that the year changes only in January.
TEST(UtcTime, EveryDayFollowsTheOneBeforeAcrossFourCenturiesEitherSideOfYearZero) {
  CivilTime before = civilFromUnixSeconds(daysFromCivil(-801, 12, 31) * 86400);
  for (int64_t days = daysFromCivil(-800, 1, 1); days <= daysFromCivil(801, 1, 1); ++days) {
    CivilTime now = civilFromUnixSeconds(days * 86400);
    // ASSERT ends the test at the first mismatch, where EXPECT could report one for each of more
    // than half a million days.
    ASSERT_EQ(daysFromCivil(now.year, now.month, now.day), days);
    if (now.day == 1) {
      ASSERT_EQ(before.day, daysInMonth(before.year, before.month)) << days;
      ASSERT_EQ(now.month == 1 ? before.year + 1 : before.year, now.year) << days;
    } else {
      ASSERT_EQ(now.day, before.day + 1) << days;
    }
    before = now;
  }
}

// Division towards zero would put -1 on day 0; rounded down it is day -1 with 86399 seconds left,
// which is 23:59:59.
TEST(UtcTime, SplitsSecondsBeforeTheEpochIntoTheDayBefore) {
  CivilTime t = civilFromUnixSeconds(-1);
  EXPECT_EQ(t.year, 1969);
  EXPECT_EQ(t.month, 12u);
  EXPECT_EQ(t.day, 31u);
  EXPECT_EQ(t.hour, 23u);
  EXPECT_EQ(t.minute, 59u);
  EXPECT_EQ(t.second, 59u);
  // The ends of int64 give dates rather than overflowing.
  EXPECT_EQ(civilFromUnixSeconds(INT64_MAX).year, 292277026596);
  EXPECT_EQ(civilFromUnixSeconds(INT64_MIN).year, -292277022657);
}

TEST(UtcTime, KnowsLeapYearsBeforeYearZero) {
  // The remainder of a negative multiple is still 0, so the same rules hold below zero: -400 is a
  // leap year and -100 is not.
  for (int64_t year : {-400, -4, 0, 4, 2000}) EXPECT_TRUE(isLeapYear(year)) << year;
  for (int64_t year : {-100, -1, 1, 1900, 2100}) EXPECT_FALSE(isLeapYear(year)) << year;
  EXPECT_EQ(daysInMonth(-4, 2), 29u);
  EXPECT_EQ(daysInMonth(-100, 2), 28u);
}

// One second past either end is clamped to that end, so the text stays one that parseUtcTime
// accepts.
TEST(UtcTime, WritesOnlyTheYearsItReads) {
  EXPECT_EQ(formatUtcTime(-1), "1970-01-01T00:00:00Z");
  EXPECT_EQ(formatUtcTime(kLatestUtcTime + 1), "9999-12-31T23:59:59Z");
}

// The texts fail at different checks: a missing Z or a one-digit month on the length, a space for
// the T on the separators, "+024" on the digits, which take no sign, and 29 February 2100 or hour
// 24 on the ranges.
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
