/*
 * Checks the listing's text exactly, since scripts read it as it stands. The time cases feed
 * formatNewTime directly; the line and JSON tests start from sampleEntry, whose payloadLength is
 * spoiled where an unknown extra length is wanted: ? in the line, null in JSON.
 */
#include "authoring/patchfile/entry_listing.h"

#include <gtest/gtest.h>

namespace drevix {
namespace {

uint64_t atSeconds(int64_t seconds) { return fileTimeFromUnixSeconds(seconds); }

TEST(EntryListing, NewTimeAsUtcDateAndTime) {
  struct Case {
    uint64_t newTime;
    const char* text;
  };
  // The cases take both sides of 1970, a leap day in a century year, and both ends of the uint64_t
  // range. The last has a five-digit year, so the layout's width of four is a minimum, not a cut.
  const Case cases[] = {
      {kUnixEpochAsFileTime, "1970-01-01 00:00:00 UTC"},
      {atSeconds(1), "1970-01-01 00:00:01 UTC"},
      {atSeconds(-1), "1969-12-31 23:59:59 UTC"},
      {atSeconds(1234567890), "2009-02-13 23:31:30 UTC"},
      {atSeconds(951782400), "2000-02-29 00:00:00 UTC"},
      {atSeconds(253402300799), "9999-12-31 23:59:59 UTC"},
      {0, "1601-01-01 00:00:00 UTC"},
      // Parts of a second are dropped, as the reading back into seconds does.
      {atSeconds(59) + 9'999'999, "1970-01-01 00:00:59 UTC"},
      {UINT64_MAX, "60056-05-28 05:36:10 UTC"},
  };
  for (const Case& c : cases) EXPECT_EQ(formatNewTime(c.newTime), c.text) << c.newTime;
}

// The lengths agree: 45 for control and 208 for difference leave 14 of the 267 payload bytes for
// extra.
IndexedEntry sampleEntry() {
  IndexedEntry entry;
  entry.number = 2;
  entry.offset = 316;
  for (uint8_t i = 0; i < 16; ++i) {
    entry.header.oldDigest.bytes[i] = i;
    entry.header.newDigest.bytes[i] = static_cast<uint8_t>(0xf0 | i);
  }
  entry.header.oldSize = 1;
  entry.header.newSize = 200009;
  entry.header.newTime = atSeconds(1234567890);
  entry.header.controlLength = 45;
  entry.header.differenceLength = 208;
  entry.header.payloadLength = 267;
  return entry;
}

TEST(EntryListing, OneLinePerEntry) {
  EXPECT_EQ(formatEntryLine(sampleEntry()),
            "2: 000102030405060708090A0B0C0D0E0F (1 byte) -> F0F1F2F3F4F5F6F7F8F9FAFBFCFDFEFF (200009 bytes), "
            "2009-02-13 23:31:30 UTC, control 45, difference 208, extra 14\n");
}

TEST(EntryListing, ExtraLengthOnlyWhenTheLengthsFitTogether) {
  struct Case {
    int64_t control, difference, payload;
    std::optional<int64_t> extra;
  };
  // 253 leaves exactly nothing for extra, which is still valid; 252 is one byte short. In the
  // INT64_MAX triple a sum of control and difference would overflow, whereas subtracting control
  // from payload gives 0, less than the difference.
  const Case cases[] = {
      {45, 208, 267, 14},
      {45, 208, 253, 0},
      {45, 208, 252, std::nullopt},
      {-1, 208, 267, std::nullopt},
      {45, -1, 267, std::nullopt},
      {45, 208, -267, std::nullopt},
      {INT64_MAX, INT64_MAX, INT64_MAX, std::nullopt},
      {0, 0, INT64_MAX, INT64_MAX},
  };
  for (const Case& c : cases) {
    EntryHeader header;
    header.controlLength = c.control;
    header.differenceLength = c.difference;
    header.payloadLength = c.payload;
    EXPECT_EQ(extraLength(header), c.extra) << c.control << " " << c.difference << " " << c.payload;
  }
  IndexedEntry damaged = sampleEntry();
  // Three bytes can't hold a control stream of 45, yet the line still prints the header's own
  // lengths.
  damaged.header.payloadLength = 3;
  std::string line = formatEntryLine(damaged);
  EXPECT_EQ(line.substr(line.find(", control")), ", control 45, difference 208, extra ?\n");
}

TEST(EntryListing, JsonDocument) {
  PatchIndex index;
  // Unlike the number of entries on purpose: the count must be passed on, not worked out from the
  // list.
  index.entryCount = 3;
  EXPECT_EQ(formatIndexJson(index), "{\"entryCount\": 3, \"entries\": []}\n");
  index.entries = {sampleEntry(), sampleEntry()};
  index.entries[1].header.payloadLength = 0;
  const char* expected =
      "{\"entryCount\": 3, \"entries\": [\n"
      "  {\"index\": 2, \"offset\": 316, \"oldDigest\": \"000102030405060708090A0B0C0D0E0F\", \"oldSize\": 1, "
      "\"newDigest\": \"F0F1F2F3F4F5F6F7F8F9FAFBFCFDFEFF\", \"newSize\": 200009, \"newTime\": "
      "\"2009-02-13T23:31:30Z\", "
      "\"controlLength\": 45, \"differenceLength\": 208, \"extraLength\": 14},\n"
      "  {\"index\": 2, \"offset\": 316, \"oldDigest\": \"000102030405060708090A0B0C0D0E0F\", \"oldSize\": 1, "
      "\"newDigest\": \"F0F1F2F3F4F5F6F7F8F9FAFBFCFDFEFF\", \"newSize\": 200009, \"newTime\": "
      "\"2009-02-13T23:31:30Z\", "
      "\"controlLength\": 45, \"differenceLength\": 208, \"extraLength\": null}\n"
      "]}\n";
  EXPECT_EQ(formatIndexJson(index), expected);
}

}  // namespace
}  // namespace drevix
