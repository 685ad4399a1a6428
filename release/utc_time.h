// Times of a release as the manifest and the command line write them:
// ISO 8601 in UTC, "YYYY-MM-DDTHH:MM:SSZ", computed without the C library's
// time zone or locale so that every machine reads and writes the same text.
#ifndef DREVIX_RELEASE_UTC_TIME_H_
#define DREVIX_RELEASE_UTC_TIME_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace drevix {

// Seconds since 1970-01-01T00:00:00Z for years 1970 to 9999; nothing for
// any other text or a date that does not exist.
std::optional<int64_t> parseUtcTime(std::string_view text);

// The text parseUtcTime reads back; `seconds` from 0 to 9999-12-31T23:59:59Z.
std::string formatUtcTime(int64_t seconds);

// The latest time formatUtcTime writes.
inline constexpr int64_t kLatestUtcTime = 253402300799;

}  // namespace drevix

#endif  // DREVIX_RELEASE_UTC_TIME_H_
