/*
 * Checks the two index readers against nextEntry and against hand-built patch files. The helpers
 * assemble files from a header and entries whose digests repeat one letter, and turn results into
 * short strings, so a case states its expected scan as text. The first test runs each file through
 * the scan, nextEntry and, where it is accepted, the full index; the second looks at decoded
 * fields and keys.
 */
#include "format/entry_index.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "common/unique_fd.h"
#include "testing/test_util.h"

namespace drevix {
namespace {

using testing::Bytes;

Bytes fileHeader(uint64_t count) {
  Bytes bytes(kPatchFileHeaderSize);
  encodeFileHeader(count, bytes.data());
  return bytes;
}

// An entry header for `oldId` -> `newId` announcing `payload` bytes, followed
// by as many as given.
Bytes entry(char oldId, char newId, uint64_t payload = 3, size_t present = 3) {
  // The 'p' fill stands for the payload and for header fields not set below. `payload` and
  // `present` may differ, which makes an entry announce more than the file holds.
  Bytes bytes(kEntryHeaderSize + present, 'p');
  std::memcpy(bytes.data(), kEntryMagic, 8);
  // The whole digest repeats the letter, so its first byte is enough for entriesText to show.
  std::memset(bytes.data() + kOldDigestOffset, oldId, 16);
  std::memset(bytes.data() + kNewDigestOffset, newId, 16);
  encodePlain64(7, bytes.data() + kOldSizeOffset);
  encodePlain64(9, bytes.data() + kNewSizeOffset);
  encodePlain64(payload, bytes.data() + kPayloadLengthOffset);
  return bytes;
}

// "number@offset old>new" for each entry, and how the scan ended.
std::string entriesText(const PatchIndex& index, size_t length) {
  std::string text;
  for (size_t i = 0; i < length; ++i) {
    const IndexedEntry& entry = index.entries[i];
    text += std::to_string(entry.number) + "@" + std::to_string(entry.offset) + " " +
            static_cast<char>(entry.key().oldDigest.bytes[0]) + ">" +
            static_cast<char>(entry.key().newDigest.bytes[0]) + " ";
  }
  return text;
}

// The same as nextEntry tells it, one header at a time.
std::string nextEntryText(FILE* patch, int& end) {
  std::string text;
  EntryCursor cursor;
  // `end` keeps the result that stopped the loop, so the caller can compare it with the scan's.
  while ((end = nextEntry(patch, cursor)) == kEntryRead) {
    text += std::to_string(cursor.entryIndex) + "@" + std::to_string(cursor.entryOffset) + " " +
            static_cast<char>(cursor.oldDigest.bytes[0]) + ">" + static_cast<char>(cursor.newDigest.bytes[0]) + " ";
  }
  return text;
}

// The applier's scan over the index reads what nextEntry reads, in its order,
// and stops as it does; the whole file's index holds those entries first.
TEST(EntryIndex, ScanReadsWhatNextEntryReads) {
  Bytes damagedSecond = testing::join({fileHeader(2), entry('a', 'b'), entry('c', 'd')});
  // An entry takes 88 + 3 = 91 bytes, so this is the first magic byte of the second header, at
  // offset 107.
  damagedSecond[16 + 91] = 'X';
  Bytes wrongMagic = fileHeader(0);
  wrongMagic[0] = 'X';
  struct Case {
    const char* name;
    Bytes file;
    std::string scanned;
    ScanEnd end;
  };
  // Offsets follow from the sizes: the second header starts at 16 + 88 + 3 = 107. The 15-byte file
  // is one byte short of a file header, and 87 bytes are one short of an entry header. In the last
  // case 16 + 88 + payload comes to INT64_MAX + 1, the first position the walk refuses.
  const Case cases[] = {
      {"no file header", Bytes(15, 'D'), "", ScanEnd::kEnd},
      {"not a patch file", wrongMagic, "", ScanEnd::kDamaged},
      {"no entries", fileHeader(0), "", ScanEnd::kEnd},
      {"as many as counted", testing::join({fileHeader(2), entry('a', 'b'), entry('c', 'd')}), "1@16 a>b 2@107 c>d ",
       ScanEnd::kEnd},
      {"the count ends the scan", testing::join({fileHeader(1), entry('a', 'b'), entry('c', 'd')}), "1@16 a>b ",
       ScanEnd::kEnd},
      {"count 0 reads the first", testing::join({fileHeader(0), entry('a', 'b'), entry('c', 'd')}), "1@16 a>b ",
       ScanEnd::kEnd},
      {"a damaged second header", damagedSecond, "1@16 a>b ", ScanEnd::kDamaged},
      {"a header cut short", testing::join({fileHeader(2), entry('a', 'b'), Bytes(87, 'B')}), "1@16 a>b ",
       ScanEnd::kEnd},
      {"a payload reaching 2^63", testing::join({fileHeader(2), entry('a', 'b', uint64_t{INT64_MAX} - 88 - 16 + 1, 0)}),
       "1@16 a>b ", ScanEnd::kDamaged},
  };
  for (const Case& c : cases) {
    testing::TempDir dir;
    testing::writeFile(dir.file("patch"), c.file);
    testing::FilePtrForTest file(dir.file("patch"));
    PatchIndex scanned;
    // The scan reads the stream's descriptor with pread, which leaves the file position alone, and
    // nextEntry seeks for itself, so both can share one open file.
    EXPECT_EQ(scanPatchIndex(fileno(file.get()), scanned), c.end) << c.name;
    EXPECT_EQ(entriesText(scanned, scanned.entries.size()), c.scanned) << c.name;
    int end = kEntryRead;
    EXPECT_EQ(nextEntryText(file.get(), end), c.scanned) << c.name;
    EXPECT_EQ(end, c.end == ScanEnd::kDamaged ? kEntryDamaged : kEntriesEnd) << c.name;

    UniqueFd fd(open(dir.file("patch").c_str(), O_RDONLY | O_CLOEXEC));
    PatchIndex whole;
    // An Error converts to true on failure, so the two files without a valid file header stop
    // here. Files with damaged entries still give an index and go on.
    if (readPatchIndex(fd.get(), c.file.size(), whole)) continue;
    // The full index may hold more: with a count of 1 and two entries present it has both, while
    // scannedLength gives 1.
    EXPECT_EQ(scannedLength(whole), scanned.entries.size()) << c.name;
    EXPECT_EQ(entriesText(whole, scannedLength(whole)), c.scanned) << c.name;
  }
}

TEST(EntryIndex, HoldsHeadersAndKeys) {
  testing::TempDir dir;
  // The second entry has no payload and ends exactly at the end of the file, the edge where the
  // room left and the payload are both 0.
  Bytes file = testing::join({fileHeader(2), entry('a', 'b', 5, 5), entry('c', 'd', 0, 0)});
  testing::writeFile(dir.file("patch"), file);
  UniqueFd fd(open(dir.file("patch").c_str(), O_RDONLY | O_CLOEXEC));
  PatchIndex index;
  ASSERT_TRUE(readPatchIndex(fd.get(), file.size(), index).ok());
  ASSERT_EQ(index.entries.size(), 2u);
  // The count of 2 matches the entries found and both payloads fit, so nothing is noted.
  EXPECT_TRUE(index.faults.empty());
  EXPECT_EQ(index.entries[1].offset, 16u + 88 + 5);
  EXPECT_EQ(index.entries[0].header.payloadLength, 5);
  EXPECT_TRUE(index.entries[1].payloadInFile);
  std::vector<EntryKey> keys = keysOf(index);
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_EQ(keys[1].oldDigest, index.entries[1].header.oldDigest);
  // The sizes 7 and 9 are those `entry` encodes, which shows that old and new are not swapped on
  // the way into the key.
  EXPECT_EQ(keys[1].newSize, 9u);
  EXPECT_EQ(keys[0].oldSize, 7u);
}

}  // namespace
}  // namespace drevix
