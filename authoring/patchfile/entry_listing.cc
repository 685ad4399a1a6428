/*
 * Turns indexed patch entries into text for people and JSON for scripts. Both forms draw on the
 * same helpers: formatCivil for the timestamp, toHex for digests, and extraText for the one length
 * that no header field holds. formatIndexJson strings together the output of formatEntryJson. The
 * results depend on the arguments alone, with no shared state, so calls may come in any order.
 */
#include "authoring/patchfile/entry_listing.h"

#include <cinttypes>
#include <cstdio>

namespace drevix {
namespace {

struct CivilTime {
  int64_t year;
  unsigned month, day, hour, minute, second;
};

// Proleptic Gregorian calendar from days since 1970-01-01, exact for every
// date a newTime can name (gmtime gives up beyond the range of int years).
CivilTime civilFromUnixSeconds(int64_t seconds) {
  int64_t days = seconds / 86400;
  int64_t rest = seconds % 86400;
  // Division truncates toward zero, so a time before 1970 can leave a negative rest; borrowing a
  // day puts it in 0..86399. For -1 second, day 0 and rest -1 become day -1 and 23:59:59.
  if (rest < 0) {
    rest += 86400;
    --days;
  }
  days += 719468;  // shift the epoch to 0000-03-01
  // Rounds down for negative days as well, so dayOfEra stays in 0..146096.
  int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  int64_t dayOfEra = days - era * 146097;
  // 2000-02-29 is day 11016, shifted 730484: era 4, dayOfEra 146096, yearOfEra 399, dayOfYear 365,
  // monthIndex 11, so day 29, month 2 and year 399 + 1600 + 1.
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

// `layout` must take an int64_t and then five unsigned values, in that order.
std::string formatCivil(uint64_t newTime, const char* layout) {
  CivilTime t = civilFromUnixSeconds(unixSecondsFromFileTime(newTime));
  char text[64];
  std::snprintf(text, sizeof text, layout, t.year, t.month, t.day, t.hour, t.minute, t.second);
  return text;
}

std::string plural(int64_t count, const char* one, const char* many) {
  return std::to_string(count) + " " + (count == 1 ? one : many);
}

std::string extraText(const EntryHeader& header, const char* missing) {
  std::optional<int64_t> extra = extraLength(header);
  return extra ? std::to_string(*extra) : missing;
}

}  // namespace

std::string formatNewTime(uint64_t newTime) {
  return formatCivil(newTime, "%04" PRId64 "-%02u-%02u %02u:%02u:%02u UTC");
}

std::optional<int64_t> extraLength(const EntryHeader& header) {
  if (header.controlLength < 0 || header.differenceLength < 0 || header.payloadLength < 0) return std::nullopt;
  int64_t rest = header.payloadLength - header.controlLength;  // both non-negative: no overflow
  // Compared before subtracting, since adding control and difference could overflow. With 45, 208
  // and 267, rest is 222 and the extra stream 14.
  if (rest < header.differenceLength) return std::nullopt;
  return rest - header.differenceLength;
}

std::string formatEntryLine(const IndexedEntry& entry) {
  const EntryHeader& h = entry.header;
  return std::to_string(entry.number) + ": " + toHex(h.oldDigest) + " (" + plural(h.oldSize, "byte", "bytes") +
         ") -> " + toHex(h.newDigest) + " (" + plural(h.newSize, "byte", "bytes") + "), " + formatNewTime(h.newTime) +
         ", control " + std::to_string(h.controlLength) + ", difference " + std::to_string(h.differenceLength) +
         ", extra " + extraText(h, "?") + "\n";
}

std::string formatEntryJson(const IndexedEntry& entry) {
  const EntryHeader& h = entry.header;
  return "{\"index\": " + std::to_string(entry.number) + ", \"offset\": " + std::to_string(entry.offset) +
         ", \"oldDigest\": \"" + toHex(h.oldDigest) + "\", \"oldSize\": " + std::to_string(h.oldSize) +
         ", \"newDigest\": \"" + toHex(h.newDigest) + "\", \"newSize\": " + std::to_string(h.newSize) +
         ", \"newTime\": \"" + formatCivil(h.newTime, "%04" PRId64 "-%02u-%02uT%02u:%02u:%02uZ") +
         "\", \"controlLength\": " + std::to_string(h.controlLength) +
         ", \"differenceLength\": " + std::to_string(h.differenceLength) +
         ", \"extraLength\": " + extraText(h, "null") + "}";
}

std::string formatIndexJson(const PatchIndex& index) {
  // entryCount is what the file header announces and can differ from the number of entries listed.
  std::string json = "{\"entryCount\": " + std::to_string(index.entryCount) + ", \"entries\": [";
  for (size_t i = 0; i < index.entries.size(); ++i) {
    json += i == 0 ? "\n  " : ",\n  ";
    json += formatEntryJson(index.entries[i]);
  }
  json += index.entries.empty() ? "]}\n" : "\n]}\n";
  return json;
}

}  // namespace drevix
