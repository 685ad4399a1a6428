/*
 * Checks which answer wins when several headers could decide a lookup, and what damaged, cut,
 * missing or special files lead to. Patches are built in memory from one-letter content ids,
 * written to a temporary directory and looked up through bothWays, which runs the direct walk, the
 * replay of scanned headers and findPatchEntry on the same files and expects one answer from them.
 */
#include "applier/lookup.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "authoring/patchfile/entry_writer.h"
#include "format/format.h"
#include "testing/test_util.h"

namespace drevix {
namespace {

using testing::Bytes;

// The lookup reads headers only, so entries here carry a token payload.
struct FakeEntry {
  char oldId;  // which content the oldDigest names: 'A' is the old file's
  char newId;
  bool badMagic = false;
  // The length the header claims; fakeEntry stores 5 payload bytes whatever it says, so a case can
  // place the next header far beyond the file.
  uint64_t payloadLength = 5;
};

// 'A' must give the very text SetUp writes as the old file, or no entry would match it.
Digest digestOfId(char id) {
  std::string content = id == 'A' ? "the old file" : std::string("other content ") + id;
  return testing::digestOf(testing::bytesOf(content));
}

// Fills header and payload with 'p', then sets the magic, both digests and the length in place.
// The bad magic differs in its last byte alone.
Bytes fakeEntry(const FakeEntry& spec) {
  Bytes bytes(kEntryHeaderSize + 5, 'p');
  std::memcpy(bytes.data(), spec.badMagic ? "BZ2PATCX" : "BZ2PATCH", 8);
  std::memcpy(bytes.data() + kOldDigestOffset, digestOfId(spec.oldId).bytes.data(), 16);
  std::memcpy(bytes.data() + kNewDigestOffset, digestOfId(spec.newId).bytes.data(), 16);
  encodePlain64(spec.payloadLength, bytes.data() + kPayloadLengthOffset);
  return bytes;
}

// `count` goes into the file header as given, whatever the number of entries, so that cases can
// make the two disagree.
Bytes fakePatch(const std::vector<FakeEntry>& entries, uint64_t count) {
  Bytes bytes = patchFileHeader(count);
  for (const FakeEntry& entry : entries) {
    Bytes one = fakeEntry(entry);
    bytes.insert(bytes.end(), one.begin(), one.end());
  }
  return bytes;
}

class Lookup : public ::testing::Test {
 protected:
  void SetUp() override { testing::writeFile(oldPath_, "the old file"); }
  LookupResult find(const Bytes& patch, EntryCursor& cursor) {
    testing::writeFile(patchPath_, patch);
    return bothWays(oldPath_, patchPath_, cursor);
  }

  // The lookup of one file, and the lookup over headers scanned once for
  // many files, agree in all they tell.
  static LookupResult bothWays(const std::string& old, const std::string& patch, EntryCursor& cursor) {
    LookupResult walked, replayed;
    Error walkError = lookUpEntry(old.c_str(), patch.c_str(), cursor, walked);
    ScannedHeaders headers;
    scanHeaders(patch.c_str(), headers);
    EntryCursor again;
    Error replayError = lookUpEntry(old.c_str(), headers, patch.c_str(), again, replayed);
    EXPECT_EQ(walked, replayed) << old << " in " << patch;
    EXPECT_EQ(walkError.code(), replayError.code()) << old << " in " << patch;
    EXPECT_EQ(walkError.detail(), replayError.detail()) << old << " in " << patch;
    if (walked == kLookupFound || walked == kLookupUpToDate) {
      EXPECT_EQ(cursor.entryIndex, again.entryIndex);
      EXPECT_EQ(cursor.entryOffset, again.entryOffset);
    }
    EXPECT_EQ(findPatchEntry(old.c_str(), patch.c_str(), again), walked);
    return walked;
  }

  // Declared before the two paths, whose initializers use it: members are initialized in this
  // order.
  testing::TempDir dir_;
  std::string oldPath_ = dir_.file("old");
  std::string patchPath_ = dir_.file("patch");
};

TEST_F(Lookup, PrecedenceTable) {
  // The top bit is set, which makes the count negative; its case expects the second entry to stay
  // unread although it would match.
  const uint64_t kNegative = 0x8000000000000001ull;
  struct Case {
    const char* name;
    std::vector<FakeEntry> entries;
    uint64_t count;
    LookupResult result;
    int64_t foundIndex;  // entry the cursor names when found or up to date
  };
  const Case cases[] = {
      {"old match then new match", {{'A', 'B'}, {'C', 'A'}}, 2, kLookupFound, 1},
      {"new match then old match", {{'C', 'A'}, {'A', 'B'}}, 2, kLookupFound, 2},
      {"two old matches: first wins", {{'C', 'D'}, {'A', 'B'}, {'A', 'E'}}, 3, kLookupFound, 2},
      {"both digests match: counts as old", {{'A', 'A'}}, 1, kLookupFound, 1},
      {"new match only", {{'B', 'C'}, {'D', 'A'}}, 2, kLookupUpToDate, 2},
      {"last new match is kept", {{'B', 'A'}, {'D', 'A'}}, 2, kLookupUpToDate, 2},
      {"new match then bad magic", {{'B', 'A'}, {'A', 'C', true}}, 2, kLookupUpToDate, 1},
      {"bad magic before a match", {{'B', 'C', true}, {'A', 'C'}}, 2, kLookupError, 0},
      {"old match in the last counted entry", {{'B', 'C'}, {'A', 'C'}, {'D', 'E'}}, 2, kLookupFound, 2},
      {"count 2 hides the third entry", {{'B', 'C'}, {'D', 'E'}, {'A', 'C'}}, 2, kLookupNoEntry, 0},
      {"count 3 with two entries", {{'B', 'C'}, {'D', 'E'}}, 3, kLookupNoEntry, 0},
      {"count 0 still reads the first entry", {{'A', 'C'}}, 0, kLookupFound, 1},
      {"count 0, new match", {{'B', 'A'}}, 0, kLookupUpToDate, 1},
      {"count 0, no match", {{'B', 'C'}}, 0, kLookupNoEntry, 0},
      {"count 0, second entry never read", {{'B', 'C'}, {'A', 'C'}}, 0, kLookupNoEntry, 0},
      {"negative count ends after the first", {{'B', 'C'}, {'A', 'C'}}, kNegative, kLookupNoEntry, 0},
      {"no entries", {}, 0, kLookupNoEntry, 0},
      {"no match", {{'B', 'C'}, {'D', 'E'}}, 2, kLookupNoEntry, 0},
      {"bad magic, nothing else", {{'A', 'C', true}}, 1, kLookupError, 0},
  };
  for (const Case& c : cases) {
    EntryCursor cursor;
    EXPECT_EQ(find(fakePatch(c.entries, c.count), cursor), c.result) << c.name;
    if (c.foundIndex > 0) {
      EXPECT_EQ(cursor.entryIndex, c.foundIndex) << c.name;
      // Entry n starts after the 16-byte file header and n - 1 entries of 88 + 5 bytes, so entry 2
      // is at 16 + 93 = 109.
      EXPECT_EQ(cursor.entryOffset, static_cast<int64_t>(16 + (c.foundIndex - 1) * (kEntryHeaderSize + 5))) << c.name;
      EXPECT_TRUE(cursor.headerRead) << c.name;
    }
  }
}

TEST_F(Lookup, UnreadablePatchFiles) {
  struct Case {
    const char* name;
    Bytes patch;
    LookupResult result;
  };
  Bytes wrongMagic = patchFileHeader(0);
  wrongMagic[0] = 'X';
  Bytes cutHeader = fakePatch({{'A', 'B'}}, 1);
  // One byte short of the 88-byte entry header. The old digest in it would match, yet a cut header
  // counts as the end of the entries, not as damage.
  cutHeader.resize(16 + 87);
  Bytes cutFileHeader = patchFileHeader(0);
  cutFileHeader.resize(15);
  const Case cases[] = {
      {"empty file", {}, kLookupNoEntry},
      {"15 bytes", cutFileHeader, kLookupNoEntry},
      {"header alone", patchFileHeader(0), kLookupNoEntry},
      {"not a patch file", wrongMagic, kLookupError},
      {"entry header cut short", cutHeader, kLookupNoEntry},
  };
  for (const Case& c : cases) {
    EntryCursor cursor;
    EXPECT_EQ(find(c.patch, cursor), c.result) << c.name;
  }
}

// Header 1 ends at 16 + 88 = 104, so header 2 is due at 104 + payload. The first length makes that
// 2^63, one more than int64_t holds; with UINT64_MAX an unsigned sum would wrap round to 103, back
// inside the 109-byte file.
TEST_F(Lookup, PayloadLengthBeyondAnyFilePositionEndsAsDamaged) {
  // The second header would start at 2^63 or beyond.
  for (uint64_t payload : {uint64_t{INT64_MAX} - 88 - 16 + 1, UINT64_MAX}) {
    EntryCursor cursor;
    EXPECT_EQ(find(fakePatch({{'B', 'C', false, payload}}, 2), cursor), kLookupError) << payload;
    // Entry 1 already makes the old file's content, and that outranks the damage met after it.
    EXPECT_EQ(find(fakePatch({{'B', 'A', false, payload}}, 2), cursor), kLookupUpToDate) << payload;
  }
  // Just below the limit is a position past the end of the file: the end.
  EntryCursor cursor;
  EXPECT_EQ(find(fakePatch({{'B', 'C', false, uint64_t{INT64_MAX} - 88 - 16}}, 2), cursor), kLookupNoEntry);
}

TEST_F(Lookup, MissingFiles) {
  EntryCursor cursor;
  testing::writeFile(patchPath_, fakePatch({{'A', 'B'}}, 1));
  EXPECT_EQ(bothWays(dir_.file("absent"), patchPath_, cursor), kLookupError);
  // The patch file is opened before the old one, so with both absent the answer is no entry, not
  // an error.
  EXPECT_EQ(bothWays(dir_.file("absent"), dir_.file("absent too"), cursor), kLookupNoEntry);
  EXPECT_EQ(bothWays(oldPath_, dir_.file("absent"), cursor), kLookupNoEntry);
  // A directory opens but cannot be read.
  EXPECT_EQ(bothWays(dir_.path(), patchPath_, cursor), kLookupError);
}

// Files that are not regular count as files that cannot be opened; a FIFO
// without a writer is refused at once instead of blocking the open.
TEST_F(Lookup, FilesThatAreNotRegular) {
  testing::writeFile(patchPath_, fakePatch({{'A', 'B'}}, 1));
  std::string fifo = dir_.file("fifo"), folder = dir_.file("folder");
  // Nothing opens the FIFO for writing, so a blocking open for reading would hang the test.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
  ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
  // The same special file is an error in the old file's place but merely no entry in the patch
  // file's.
  for (const std::string& special : {fifo, folder}) {
    EntryCursor cursor;
    EXPECT_EQ(bothWays(special, patchPath_, cursor), kLookupError) << special;
    EXPECT_EQ(bothWays(oldPath_, special, cursor), kLookupNoEntry) << special;
  }
  // A link to a regular file is as good as the file.
  std::string link = dir_.file("link");
  ASSERT_EQ(symlink(patchPath_.c_str(), link.c_str()), 0);
  EntryCursor cursor;
  EXPECT_EQ(bothWays(oldPath_, link, cursor), kLookupFound);
}

}  // namespace
}  // namespace drevix
