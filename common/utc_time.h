// UTC calendar arithmetic, in the proleptic Gregorian calendar and without
// the C library's time zone, locale or range of int years, so that every
// machine reads and writes the same dates. Days and seconds count from
// 1970-01-01T00:00:00Z; times before it are negative.
//
// Also the times of a release as the manifest and the command line write
// them: ISO 8601 in UTC, "YYYY-MM-DDTHH:MM:SSZ".
#ifndef DREVIX_COMMON_UTC_TIME_H_
#define DREVIX_COMMON_UTC_TIME_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace drevix {

// Days from 1970-01-01 to the date, for any year of magnitude below 10^15,
// year 0 being 1 BC; `month` from 1 to 12, `day` from 1 (a day past the
// month's last counts on into the next month).
int64_t daysFromCivil(int64_t year, unsigned month, unsigned day);

struct CivilTime {
  int64_t year;
  unsigned month, day, hour, minute, second;
};

// The date and time of `seconds` since 1970-01-01T00:00:00Z, any int64.
CivilTime civilFromUnixSeconds(int64_t seconds);

bool isLeapYear(int64_t year);

// From 28 to 31; `month` from 1 to 12.
unsigned daysInMonth(int64_t year, unsigned month);

// Seconds since 1970-01-01T00:00:00Z for years 1970 to 9999; nothing for
// any other text or a date that does not exist.
std::optional<int64_t> parseUtcTime(std::string_view text);

// The text parseUtcTime reads back; `seconds` from 0 to 9999-12-31T23:59:59Z.
std::string formatUtcTime(int64_t seconds);

// The latest time formatUtcTime writes.
inline constexpr int64_t kLatestUtcTime = 253402300799;

}  // namespace drevix

#endif  // DREVIX_COMMON_UTC_TIME_H_
