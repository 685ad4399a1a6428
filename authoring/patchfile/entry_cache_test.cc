/*
 * Checks a folder-backed store of built patch entries against real files in a temporary folder.
 * One test stands alone and compares the engine's output for fixed pairs with recorded digests,
 * since stored entries are reused in place of a build. The others share a fixture that builds one
 * entry, opens the cache and makes a spill. They put the entry, take it back through the spill and
 * compare bytes, then alter the identity, the cached file or the old file and expect a miss.
 */
#include "authoring/patchfile/entry_cache.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>

#include "authoring/patchfile/entry_builder.h"
#include "authoring/patchfile/patch_file.h"
#include "common/read_at.h"
#include "testing/patch_fixtures.h"
#include "testing/test_util.h"

namespace drevix {
namespace {

using testing::Bytes;

// The same second that the streamed case below gives its file with utimes, so no digest depends on
// when the test runs.
constexpr uint64_t kNewTime = kUnixEpochAsFileTime + 1234567890ull * kFileTimeTicksPerSecond;

NewFile newFileOf(const Bytes& content) {
  NewFile newFile;
  newFile.path = "new";
  newFile.content = content;
  newFile.size = content.size();
  newFile.digest = testing::digestOf(content);
  newFile.newTime = kNewTime;
  return newFile;
}

// XOR with a non-zero value changes each byte it touches, and the length stays the same. For
// 30,000 bytes it touches ten: 100, 3101 and so on up to 27109.
Bytes scattered(Bytes bytes) {
  for (size_t i = 100; i < bytes.size(); i += 3001) bytes[i] ^= 0x5a;
  return bytes;
}

// The engine's output for fixed pairs, by the digest of the entry's bytes.
// When this fails the engine makes other entries than the ones cached under
// this version: bump kEngineOutputVersion and record the new digests.
TEST(EntryCache, TheEngineOutputOfThisVersionIsPinned) {
  ASSERT_EQ(kEngineOutputVersion, 1u) << "record the digests of the new version below";
  // The digests below hold only while randomBytes gives the same bytes for the same arguments on
  // each run.
  Bytes base = testing::randomBytes(200'000, 41);
  Bytes inserted = base;
  Bytes insertion = testing::randomBytes(3000, 42);
  inserted.insert(inserted.begin() + 70'000, insertion.begin(), insertion.end());
  Bytes text;
  for (int i = 0; i < 5000; ++i) {
    // 7 and 1000 share no factor, so the numbers run through all of 0 to 999 before repeating:
    // 5000 lines are one block of 1000 lines five times over.
    std::string line = "line " + std::to_string(i * 7 % 1000) + " of the text\n";
    text.insert(text.end(), line.begin(), line.end());
  }
  Bytes textEdited = text;
  textEdited.erase(textEdited.begin() + 9000, textEdited.begin() + 9500);
  struct Pinned {
    const char* name;
    Bytes oldContent;
    Bytes newContent;
    bool streamed;
    const char* digest;
  };
  // The first and last rows hold the same pair of contents. Their digests differ because the
  // streamed route makes another entry, so each route needs its own pin.
  const Pinned pinned[] = {
      {"scattered changes", base, scattered(base), false, "BDF0FF7F621CCE2E93BFF2F51E81CC6A"},
      {"an insertion", base, inserted, false, "47E8FAF8015567BB1A5A1D909ECEFA8D"},
      {"edited text", text, textEdited, false, "BD5066BD0697151B4074171C5DB07018"},
      {"unrelated", testing::randomBytes(9000, 43), testing::randomBytes(11000, 44), false,
       "A6F73F1BDC60AB75655DEF8640BCDC26"},
      {"streamed", base, scattered(base), true, "1CDC94E80745B6B2E42F9023894D199D"},
  };
  testing::TempDir dir;
  for (const Pinned& p : pinned) {
    Bytes entry;
    if (p.streamed) {
      testing::writeFile(dir.file("old"), p.oldContent);
      testing::writeFile(dir.file("new"), p.newContent);
      timeval times[2] = {{1234567890, 0}, {1234567890, 0}};
      ASSERT_EQ(utimes(dir.file("new").c_str(), times), 0);
      NewFile newFile;
      ASSERT_EQ(loadNewFile(dir.file("new"), newFile, /*streamedFrom=*/1).detail(), "");
      ASSERT_EQ(buildEntryFromFile(dir.file("old"), newFile, {}, entry).detail(), "") << p.name;
    } else {
      ASSERT_EQ(buildEntry("old", p.oldContent, newFileOf(p.newContent), {}, entry).detail(), "") << p.name;
    }
    // The digest covers the whole entry, header included, so a changed time or length field shows
    // here as well as a changed stream.
    EXPECT_EQ(toHex(testing::digestOf(entry)), p.digest) << p.name;
  }
}

class EntryCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    oldContent_ = testing::randomBytes(30'000, 51);
    newContent_ = scattered(oldContent_);
    // The old content must be on disk as well as in memory, because take rebuilds the new content
    // from this file.
    testing::writeFile(dir_.file("old"), oldContent_);
    ASSERT_EQ(buildEntry("old", oldContent_, newFileOf(newContent_), {}, entry_).detail(), "");
    identity_ = testing::identityOf(oldContent_, newContent_, kNewTime);
    ASSERT_EQ(cache_.open(dir_.file("cache")).detail(), "");
    ASSERT_EQ(spill_.create(dir_.file("patch")).detail(), "");
  }

  // What take finds, as the bytes it copied into the spill; empty on a miss.
  Bytes taken(const EntryIdentity& identity) {
    SpilledEntry where;
    Error error;
    if (!cache_.take(identity, dir_.file("old"), spill_, where, error)) {
      EXPECT_EQ(error.detail(), "");
      return {};
    }
    // Each successful take appends to the same spill, so the bytes are read at the offset it
    // reported, not at the start.
    Bytes bytes(where.length);
    EXPECT_EQ(readAt(spill_.fd(), where.offset, bytes.data(), bytes.size(), ErrorCode::kOldUnreadable).detail(), "");
    return bytes;
  }
  std::string cached() { return dir_.file("cache/" + EntryCache::nameOf(identity_)); }

  testing::TempDir dir_;
  Bytes oldContent_, newContent_, entry_;
  EntryIdentity identity_;
  EntryCache cache_;
  EntrySpill spill_;
};

TEST_F(EntryCacheTest, NamesAreMadeOfTheKeyAndTheVersion) {
  // The last part is newTime as 16 hex digits. Neither size is part of the name.
  EXPECT_EQ(EntryCache::nameOf(identity_), "entry-v" + std::to_string(kEngineOutputVersion) + "-" +
                                               toHex(identity_.oldDigest) + "-" + toHex(identity_.newDigest) +
                                               "-01C98E333296F500");
  EntryIdentity later = identity_;
  later.newTime += kFileTimeTicksPerSecond;
  EXPECT_NE(EntryCache::nameOf(later), EntryCache::nameOf(identity_));
}

TEST_F(EntryCacheTest, WhatIsPutIsTaken) {
  EXPECT_EQ(taken(identity_), Bytes{});
  ASSERT_EQ(cache_.put(identity_, entry_).detail(), "");
  EXPECT_EQ(testing::readFile(cached()), testing::patchFileOf({entry_}));
  EXPECT_EQ(taken(identity_), entry_);
  // Asked for another time, size or content, it is not that entry.
  EntryIdentity other = identity_;
  // One tick is enough to give another name, under which nothing was stored.
  other.newTime += 1;
  EXPECT_EQ(taken(other), Bytes{});
  other = identity_;
  other.newSize += 1;
  // The size is not in the name, so this is the same path and the file gets its own bytes back.
  // The miss therefore comes from comparing sizes, not from a file that isn't there.
  testing::writeFile(dir_.file("cache/" + EntryCache::nameOf(other)), testing::readFile(cached()));
  EXPECT_EQ(taken(other), Bytes{});
}

// A cached entry whose header says all that is asked but that rebuilds
// something else from the old file is not taken: the check rebuilds it.
TEST_F(EntryCacheTest, AnEntryThatDoesNotRebuildTheNewContentIsNotTaken) {
  // Same length as the real old content, so the old size in the forged header still matches what
  // is asked.
  Bytes otherOld = testing::randomBytes(oldContent_.size(), 52);
  Bytes forged = testing::entryBytes(otherOld, newContent_, testing::positionalDelta(otherOld, newContent_), kNewTime);
  // The delta is right for otherOld only. With the digest overwritten the header matches the
  // identity, and only rebuilding from the real old file shows the difference.
  std::copy(identity_.oldDigest.bytes.begin(), identity_.oldDigest.bytes.end(), forged.begin() + kOldDigestOffset);
  testing::writeFile(cached(), testing::patchFileOf({forged}));
  EXPECT_EQ(taken(identity_), Bytes{});
  // The old file changed since it was digested: nothing is taken either.
  ASSERT_EQ(cache_.put(identity_, entry_).detail(), "");
  EXPECT_EQ(taken(identity_), entry_);
  // The length is kept and the identity still carries the earlier digest, so neither the name nor
  // the header gives the change away.
  testing::writeFile(dir_.file("old"), testing::randomBytes(oldContent_.size(), 53));
  EXPECT_EQ(taken(identity_), Bytes{});
}

TEST_F(EntryCacheTest, TheFolderIsMadeWhenMissingAndNotBeyond) {
  // The mask can be read only by setting it, so it is set to 0 and put back at once.
  mode_t mask = umask(0);
  umask(mask);
  struct stat status;
  ASSERT_EQ(stat(dir_.file("cache").c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0700 & ~mask);
  EntryCache again;
  EXPECT_EQ(again.open(dir_.file("cache")).detail(), "");
  EntryCache deeper;
  // Only the last folder of the path is made. With `no` missing the call fails, and the check
  // below shows that `no` was not made on the way.
  EXPECT_EQ(deeper.open(dir_.file("no/cache")).detail(),
            "cannot make the folder " + dir_.file("no/cache") + ": No such file or directory");
  EXPECT_FALSE(testing::fileExists(dir_.file("no")));
}

}  // namespace
}  // namespace drevix
