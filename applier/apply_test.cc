/*
 * Runs applyEntryAt on real files in a temporary folder. The fixture writes an old file and a
 * one-entry patch, lets the lookup find the entry, and then applies it at the offset the lookup
 * gave. Since lookup and application are separate steps, a test can alter either file or the
 * cursor between them. The tests then compare the error code, the up-to-date flag and what lies at
 * the new path.
 */
#include "applier/apply.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "format/format.h"
#include "testing/patch_fixtures.h"
#include "testing/test_util.h"

namespace drevix {
namespace {

using testing::Bytes;

// The members are public because the case table's lambdas reach them through an Apply&, which a
// derived test class could not do with protected ones.
class Apply : public ::testing::Test {
 public:
  // Writes a one-entry patch for old -> new and looks it up.
  EntryCursor prepare(const Bytes& oldContent, const Bytes& newContent) {
    testing::writeFile(old_, oldContent);
    testing::writeFile(patch_, testing::patchFileOf({testing::entryBytes(
                                   oldContent, newContent, testing::positionalDelta(oldContent, newContent))}));
    EntryCursor cursor;
    LookupResult result;
    // The stamp lands in the fixture, not in the returned cursor, so apply() belongs to the latest
    // prepare().
    EXPECT_TRUE(lookUpEntry(old_.c_str(), patch_.c_str(), cursor, result, &stamp_).ok());
    EXPECT_EQ(result, kLookupFound);
    // An all-zero stamp means "unknown" to applyEntryAt, which would then digest the old file
    // every time and leave the stamp comparison untested.
    EXPECT_NE(stamp_, FileStamp{});
    return cursor;
  }
  // The error's code, or kOk; "up to date" counts apart.
  ErrorCode apply(const EntryCursor& cursor) {
    Error error = applyEntryAt(old_.c_str(), new_.c_str(), patch_.c_str(), cursor.entryOffset, stamp_, nullptr, upToDate_);
    // Checked both ways: a failure must explain itself, and a success must carry no text.
    EXPECT_EQ(error.ok(), error.detail().empty()) << error.detail();
    return error.code();
  }

  bool upToDate_ = false;
  FileStamp stamp_;  // the old file's, as the lookup digested it

  testing::TempDir dir_;
  // These initializers call dir_, so it has to be declared before them.
  std::string old_ = dir_.file("old"), new_ = dir_.file("new"), patch_ = dir_.file("patch");
};

// Sizes around the read, write and digest piece sizes.
TEST_F(Apply, ContentSizesAroundPieceBoundaries) {
  for (size_t oldSize : {size_t{16384}, size_t{16385}, size_t{65535}, size_t{65536}, size_t{65537}}) {
    for (size_t newSize : {size_t{1}, size_t{65535}, size_t{65536}, size_t{65537}, size_t{131073}}) {
      // The + 1 keeps the seeds apart when both sizes are equal: 65536 -> 65536 uses seeds 65536
      // and 65537, so old and new content differ.
      Bytes oldContent = testing::randomBytes(oldSize, oldSize), newContent = testing::randomBytes(newSize, newSize + 1);
      ASSERT_EQ(apply(prepare(oldContent, newContent)), ErrorCode::kOk) << oldSize << " -> " << newSize;
      // The new file stays for the next round, so every round but the first also replaces an
      // existing target.
      EXPECT_EQ(testing::readFile(new_), newContent) << oldSize << " -> " << newSize;
    }
  }
}

// The files may change between the lookup and the application.
TEST_F(Apply, ChangesAfterTheLookup) {
  Bytes oldContent = testing::randomBytes(5000, 1), newContent = testing::randomBytes(6000, 2);
  struct Case {
    const char* name;
    std::function<void(Apply&)> change;
    ErrorCode code;
    bool upToDate = false;
  };
  Bytes grown = oldContent, shrunk = oldContent, changed = oldContent;
  grown.push_back(0);
  shrunk.pop_back();
  // Still 5000 bytes, so only the stamp or the digest can tell. The grown and shrunk files, 5001
  // and 4999 bytes, are refused by size alone, being neither the old 5000 nor the new 6000.
  changed[2500] ^= 1;
  const Case cases[] = {
      {"old file grew", [&](Apply& t) { testing::writeFile(t.old_, grown); }, ErrorCode::kEntryMismatch},
      {"old file shrank", [&](Apply& t) { testing::writeFile(t.old_, shrunk); }, ErrorCode::kEntryMismatch},
      {"old file changed", [&](Apply& t) { testing::writeFile(t.old_, changed); }, ErrorCode::kEntryMismatch},
      {"old file removed", [](Apply& t) { unlink(t.old_.c_str()); }, ErrorCode::kOldUnreadable},
      // Another file under the name: its own stamp, so it is digested again.
      {"old file replaced by another of the same size",
       [&](Apply& t) {
         testing::writeFile(t.old_ + ".other", changed);
         std::rename((t.old_ + ".other").c_str(), t.old_.c_str());
       },
       ErrorCode::kEntryMismatch},
      {"old file replaced by a copy of itself",
       [&](Apply& t) {
         // The bytes are the same, so the fresh digest equals the entry's old digest and the
         // application goes on.
         testing::writeFile(t.old_ + ".other", oldContent);
         std::rename((t.old_ + ".other").c_str(), t.old_.c_str());
       },
       ErrorCode::kOk},
      {"patch file removed", [](Apply& t) { unlink(t.patch_.c_str()); }, ErrorCode::kPatchUnreadable},
      {"patch file cut before the entry", [](Apply& t) { truncate(t.patch_.c_str(), 16); }, ErrorCode::kPatchUnreadable},
      {"entry magic overwritten",
       [](Apply& t) {
         Bytes patch = testing::readFile(t.patch_);
         // The header can still be read whole, so the fault is found by the magic check and counts
         // as damage, not as an unreadable patch.
         patch[16] = 'X';
         testing::writeFile(t.patch_, patch);
       },
       ErrorCode::kPatchDamaged},
      // Another run put the new content in place meanwhile.
      {"old file already updated", [&](Apply& t) { testing::writeFile(t.old_, newContent); }, ErrorCode::kOk, true},
      {"old file already updated, then changed",
       [&](Apply& t) {
         Bytes almost = newContent;
         // With 6000 bytes the file passes the size check as a possible new content, but its
         // digest matches neither of the entry's two.
         almost[10] ^= 1;
         testing::writeFile(t.old_, almost);
       },
       ErrorCode::kEntryMismatch},
      // A FIFO without a writer would block a plain open forever.
      {"old file replaced by a FIFO",
       [](Apply& t) {
         unlink(t.old_.c_str());
         mkfifo(t.old_.c_str(), 0644);
       },
       ErrorCode::kOldUnreadable},
      {"patch file replaced by a FIFO",
       [](Apply& t) {
         unlink(t.patch_.c_str());
         mkfifo(t.patch_.c_str(), 0644);
       },
       ErrorCode::kPatchUnreadable},
      {"patch file replaced by a folder",
       [](Apply& t) {
         unlink(t.patch_.c_str());
         mkdir(t.patch_.c_str(), 0755);
       },
       ErrorCode::kPatchUnreadable},
  };
  for (const Case& c : cases) {
    // The case before may have left a FIFO or a folder under these names, and prepare() needs
    // plain files. Of rmdir and unlink on the patch path, the one that does not suit what is there
    // simply fails.
    unlink(old_.c_str());
    rmdir(patch_.c_str());
    unlink(patch_.c_str());
    EntryCursor cursor = prepare(oldContent, newContent);
    c.change(*this);
    EXPECT_EQ(apply(cursor), c.code) << c.name;
    EXPECT_EQ(upToDate_, c.upToDate) << c.name;
    // An up-to-date success writes nothing, so the new path must stay absent then, as it must
    // after a failure.
    EXPECT_EQ(testing::fileExists(new_), c.code == ErrorCode::kOk && !c.upToDate) << c.name;
    unlink(new_.c_str());
  }
}

TEST_F(Apply, CursorBeyondTheEndOfThePatchFile) {
  EntryCursor cursor = prepare(testing::randomBytes(100, 3), testing::randomBytes(100, 4));
  // An offset equal to the file's size is one past its last byte, so no header byte can be read.
  cursor.entryOffset = static_cast<int64_t>(testing::readFile(patch_).size());
  EXPECT_EQ(apply(cursor), ErrorCode::kPatchUnreadable);
  cursor.entryOffset = INT64_MAX;
  EXPECT_EQ(apply(cursor), ErrorCode::kPatchUnreadable);
  EXPECT_FALSE(testing::fileExists(new_));
}

}  // namespace
}  // namespace drevix
