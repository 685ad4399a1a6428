/*
 * Converts between Unix seconds, calendar fields and the 20-character text by integer arithmetic
 * alone, keeping no state. Both calendar conversions count from 1 March of year 0 and share its
 * offset of 719468 days, so a change to one needs the same in the other. Parsing checks shape,
 * digits and ranges in that order before it counts days; formatting clamps its input and then
 * splits it.
 */
#include "common/utc_time.h"

#include <cstdio>

namespace drevix {
namespace {

// Division rounded down, so that eras and days before 1970 fall where the
// calendar puts them rather than towards zero.
int64_t floorDivide(int64_t value, int64_t by) { return value / by - (value % by < 0 ? 1 : 0); }

// The caller must have checked that `text` reaches `at + count`. After a false return `value`
// holds only the digits read so far.
bool digits(std::string_view text, size_t at, size_t count, unsigned& value) {
  value = 0;
  for (size_t i = at; i < at + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    value = value * 10 + static_cast<unsigned>(text[i] - '0');
  }
  return true;
}

}  // namespace

// Counted in 400-year eras from 0000-03-01, so that the leap day ends a year.
int64_t daysFromCivil(int64_t year, unsigned month, unsigned day) {
  // January and February count as the end of the year before: 2000-02-29 falls in year 1999.
  year -= month <= 2;
  const int64_t era = floorDivide(year, 400);
  const int64_t yearOfEra = year - era * 400;
  // With March as month 0, (153 * m + 2) / 5 gives the days before month m: 0 for March, 31 for
  // April, 61 for May.
  const int64_t dayOfYear = (153 * (month > 2 ? int64_t{month} - 3 : int64_t{month} + 9) + 2) / 5 + day - 1;
  const int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
  return era * 146097 + dayOfEra - 719468;
}

CivilTime civilFromUnixSeconds(int64_t seconds) {
  int64_t days = floorDivide(seconds, 86400);
  int64_t rest = seconds % 86400;
  if (rest < 0) rest += 86400;
  // Dividing by 86400 first leaves room for this addition at either end of int64.
  days += 719468;  // shift the epoch to 0000-03-01
  int64_t era = floorDivide(days, 146097);
  int64_t dayOfEra = days - era * 146097;
  // Takes out the leap days before dividing: day 1460, a 29 February, gives 1459 / 365 = 3, where
  // 1460 / 365 would already be year 4.
  int64_t yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  int64_t monthIndex = (5 * dayOfYear + 2) / 153;  // March is 0
  CivilTime time;
  time.day = static_cast<unsigned>(dayOfYear - (153 * monthIndex + 2) / 5 + 1);
  time.month = static_cast<unsigned>(monthIndex < 10 ? monthIndex + 3 : monthIndex - 9);
  time.year = yearOfEra + era * 400 + (time.month <= 2 ? 1 : 0);
  time.hour = static_cast<unsigned>(rest / 3600);
  time.minute = static_cast<unsigned>(rest / 60 % 60);
  time.second = static_cast<unsigned>(rest % 60);
  return time;
}

bool isLeapYear(int64_t year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

unsigned daysInMonth(int64_t year, unsigned month) {
  static const unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && isLeapYear(year) ? 29 : kDays[month - 1];
}

std::optional<int64_t> parseUtcTime(std::string_view text) {
  // The length comes first, so that the fixed positions read after it exist.
  if (text.size() != 20 || text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' || text[16] != ':' ||
      text[19] != 'Z') {
    return std::nullopt;
  }
  unsigned year, month, day, hour, minute, second;
  if (!digits(text, 0, 4, year) || !digits(text, 5, 2, month) || !digits(text, 8, 2, day) ||
      !digits(text, 11, 2, hour) || !digits(text, 14, 2, minute) || !digits(text, 17, 2, second)) {
    return std::nullopt;
  }
  // The month is checked before daysInMonth uses it as an index.
  if (year < 1970 || month < 1 || month > 12 || day < 1 || day > daysInMonth(year, month) || hour > 23 || minute > 59 ||
      second > 59) {
    return std::nullopt;
  }
  return daysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second;
}

std::string formatUtcTime(int64_t seconds) {
  if (seconds < 0) seconds = 0;
  // A later time would have a five-digit year, which parseUtcTime refuses.
  if (seconds > kLatestUtcTime) seconds = kLatestUtcTime;
  CivilTime t = civilFromUnixSeconds(seconds);
  char text[64];
  std::snprintf(text, sizeof text, "%04u-%02u-%02uT%02u:%02u:%02uZ", static_cast<unsigned>(t.year), t.month, t.day,
                t.hour, t.minute, t.second);
  return text;
}

}  // namespace drevix
