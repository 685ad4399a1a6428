/*
 * Converts between UTC text and seconds since 1970 by integer arithmetic alone. Parsing checks the
 * separators, then the digits, then the ranges, and only then counts days. Formatting clamps its
 * input and runs the same day count backwards, so the constants of both directions have to change
 * together.
 */
#include "release/utc_time.h"

#include <cstdio>

namespace drevix {
namespace {

// Days from 1970-01-01 to the given proleptic Gregorian date.
int64_t daysFromCivil(int64_t year, unsigned month, unsigned day) {
  // Years are counted from March, which puts a leap day last and keeps the month formula free of
  // it. 1970-01-01 becomes year 1969, day 306, and the sum comes to 719468 less 719468, which is
  // 0.
  year -= month <= 2;
  int64_t era = year / 400;
  unsigned yearOfEra = static_cast<unsigned>(year - era * 400);
  unsigned dayOfYear = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
  unsigned dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
  return era * 146097 + static_cast<int64_t>(dayOfEra) - 719468;
}

unsigned daysInMonth(int64_t year, unsigned month) {
  static const unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

// Reads no further than the caller has checked, so the length test must come first. Signs and
// spaces are refused.
bool digits(std::string_view text, size_t at, size_t count, unsigned& value) {
  value = 0;
  for (size_t i = at; i < at + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    value = value * 10 + static_cast<unsigned>(text[i] - '0');
  }
  return true;
}

}  // namespace

std::optional<int64_t> parseUtcTime(std::string_view text) {
  if (text.size() != 20 || text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' || text[16] != ':' ||
      text[19] != 'Z') {
    return std::nullopt;
  }
  unsigned year, month, day, hour, minute, second;
  if (!digits(text, 0, 4, year) || !digits(text, 5, 2, month) || !digits(text, 8, 2, day) ||
      !digits(text, 11, 2, hour) || !digits(text, 14, 2, minute) || !digits(text, 17, 2, second)) {
    return std::nullopt;
  }
  // The month is tested before daysInMonth uses it as an index.
  if (year < 1970 || month < 1 || month > 12 || day < 1 || day > daysInMonth(year, month) || hour > 23 || minute > 59 ||
      second > 59) {
    return std::nullopt;
  }
  return daysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second;
}

std::string formatUtcTime(int64_t seconds) {
  if (seconds < 0) seconds = 0;
  if (seconds > kLatestUtcTime) seconds = kLatestUtcTime;
  int64_t days = seconds / 86400;
  int64_t rest = seconds % 86400;
  // The inverse of daysFromCivil.
  int64_t z = days + 719468;
  int64_t era = z / 146097;
  unsigned dayOfEra = static_cast<unsigned>(z - era * 146097);
  // Taking out the leap days first keeps the last day of a leap year in its year: day 1460 gives
  // 1459 / 365 = 3, not 4.
  unsigned yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  unsigned dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  unsigned mp = (5 * dayOfYear + 2) / 153;
  unsigned day = dayOfYear - (153 * mp + 2) / 5 + 1;
  unsigned month = mp < 10 ? mp + 3 : mp - 9;
  int64_t year = static_cast<int64_t>(yearOfEra) + era * 400 + (month <= 2);
  unsigned secondOfDay = static_cast<unsigned>(rest);
  char text[64];
  std::snprintf(text, sizeof text, "%04u-%02u-%02uT%02u:%02u:%02uZ", static_cast<unsigned>(year), month, day,
                secondOfDay / 3600 % 24, secondOfDay / 60 % 60, secondOfDay % 60);
  return text;
}

}  // namespace drevix
