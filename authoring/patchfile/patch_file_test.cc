/*
 * Exercises the patch-file code through real files in temporary folders: walking a file into an
 * index, appending, editing and removing entries, and wording faults. Fixtures build four small
 * entries, join chosen ones into the exact bytes a patch file should hold, and the tests compare
 * what the code wrote with those bytes. Damaged input is made by changing such a file at known
 * offsets. Damage within a recognisable patch file is expected as a list of faults in the index,
 * while an unusable file or a refused edit comes back as an error. Many edit tests also list the
 * folder, so a forgotten temporary file makes them fail.
 */
#include "authoring/patchfile/patch_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "common/write_all.h"
#include "testing/patch_fixtures.h"
#include "testing/test_util.h"

namespace drevix {

// Lets GoogleTest print a fault as text when a comparison fails. It is found by argument-dependent
// lookup in the namespace of PatchFault, so it has to stay outside the unnamed namespace below.
void PrintTo(const PatchFault& fault, std::ostream* out) { *out << describeFault(fault); }

namespace {

using testing::Bytes;

Bytes entryOf(const std::string& oldText, const std::string& newText) {
  Bytes oldContent = testing::bytesOf(oldText), newContent = testing::bytesOf(newText);
  return testing::entryBytes(oldContent, newContent, testing::positionalDelta(oldContent, newContent));
}

// Four distinct entries, and files made of them.
struct Entries {
  // The old texts differ while the new text is the same, so entries can be told apart by what they
  // are made from. In the third one the old text is longer than the new.
  std::vector<Bytes> all = {entryOf("release 1", "release 5"), entryOf("release 2", "release 5"),
                            entryOf("release 3 with more", "release 5"), entryOf("release 4", "release 5")};

  // Indexes count from 0 and set the order in the file, while entry numbers count from 1:
  // fileOf({0, 2, 1}) makes all[2] entry 2.
  Bytes fileOf(const std::vector<size_t>& which) const {
    std::vector<Bytes> chosen;
    for (size_t i : which) chosen.push_back(all[i]);
    return testing::patchFileOf(chosen);
  }
};

// Overwrites the count in the file header and leaves the entries alone, so the two can be made to
// disagree. The file must already hold its header.
void setCount(Bytes& file, uint64_t count) { encodePlain64(count, file.data() + kEntryCountOffset); }

// Sorted because a directory iterator gives names in no specified order.
std::vector<std::string> dirNames(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& item : std::filesystem::directory_iterator(dir)) names.push_back(item.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// None of these faults makes the read itself fail: readPatchIndex returns no error, keeps the
// entries it could walk and notes what is wrong beside them.
TEST(PatchIndex, WalksEntriesAndNotesStructuralFaults) {
  Entries e;
  Bytes two = e.fileOf({0, 1});
  // Where entry 2 begins: straight behind the file header and the whole of entry 1.
  uint64_t second = kPatchFileHeaderSize + e.all[0].size();
  uint64_t payloadOffset = second + kPayloadLengthOffset;

  struct Case {
    const char* name;
    Bytes file;
    size_t entries;
    // Number 0 stands for the file itself; other numbers name the entry at fault.
    std::vector<PatchFault> faults;
  };
  std::vector<Case> cases;
  cases.push_back({"no entries", testing::patchFileOf({}), 0, {}});
  cases.push_back({"two entries", two, 2, {}});
  Bytes countHigh = two;
  setCount(countHigh, 3);
  cases.push_back({"count too high", countHigh, 2, {{0, "entryCount is 3 but the file holds 2 entries"}}});
  Bytes countLow = two;
  setCount(countLow, 1);
  cases.push_back({"count too low", countLow, 2, {{0, "entryCount is 1 but the file holds 2 entries"}}});
  Bytes countNegative = e.fileOf({0});
  // The count is stored lowest byte first, so this sets bit 63: 1 + 2^63 = 9223372036854775809.
  // The expected text shows the count is read as unsigned.
  countNegative[kEntryCountOffset + 7] = 0x80;
  cases.push_back({"count with the top bit",
                   countNegative,
                   1,
                   {{0, "entryCount is 9223372036854775809 but the file holds 1 entry"}}});
  // The cut falls in the payload of entry 2. Its header is still whole, so the entry stays in the
  // index and its number carries the fault.
  Bytes payloadCut(two.begin(), two.end() - 5);
  cases.push_back({"payload cut short", payloadCut, 2, {{2, "payload runs 5 bytes past the end of the file"}}});
  // With its header incomplete, entry 2 is not indexed. The count still says 2, yet the cut is the
  // one fault expected: a walk that stops early does not also complain about the count.
  Bytes headerCut(two.begin(), two.begin() + static_cast<std::ptrdiff_t>(second + 40));
  cases.push_back({"header cut short", headerCut, 1, {{2, "header is cut short: the file ends 40 bytes into it"}}});
  // The count of 1 is right here, so the leftover bytes are a fault of the file, not of an entry
  // 2.
  Bytes trailing = e.fileOf({0});
  trailing.insert(trailing.end(), 10, 'x');
  cases.push_back({"stray bytes", trailing, 1, {{0, "10 bytes after entry 1 are not an entry"}}});
  Bytes badMagic = two;
  badMagic[second] = 'X';
  cases.push_back({"wrong entry magic", badMagic, 1, {{2, "header does not begin with BZ2PATCH"}}});
  // Bit 63 makes the length negative as a signed number. The entry is still indexed, but the walk
  // cannot go on from such a length.
  Bytes topBit = two;
  topBit[payloadOffset + 7] |= 0x80;
  cases.push_back({"payloadLength with the top bit", topBit, 2, {{2, "payloadLength has its top bit set"}}});
  Bytes huge = two;
  encodePlain64(uint64_t{1} << 62, huge.data() + payloadOffset);
  // The claimed length less the payload bytes really there. If 100 bytes followed the header of
  // entry 2, the payload would run 2^62 - 100 bytes past the end.
  uint64_t pastEnd = (uint64_t{1} << 62) - (huge.size() - second - kEntryHeaderSize);
  cases.push_back({"payloadLength beyond the file",
                   huge,
                   2,
                   {{2, "payload runs " + std::to_string(pastEnd) + " bytes past the end of the file"}}});

  testing::TempDir dir;
  for (const Case& c : cases) {
    testing::writeFile(dir.file("p"), c.file);
    PatchIndex index;
    // Comparing the detail with an empty string, not just testing for an error, makes a failure
    // print its message.
    ASSERT_EQ(readPatchIndex(dir.file("p"), index).detail(), "") << c.name;
    EXPECT_EQ(index.entries.size(), c.entries) << c.name;
    EXPECT_EQ(index.faults, c.faults) << c.name;
    EXPECT_EQ(index.fileSize, c.file.size()) << c.name;
  }
}

TEST(PatchIndex, RecordsOffsetsAndHeaders) {
  Entries e;
  testing::TempDir dir;
  testing::writeFile(dir.file("p"), e.fileOf({0, 2, 1}));
  PatchIndex index;
  ASSERT_EQ(readPatchIndex(dir.file("p"), index).detail(), "");
  ASSERT_EQ(index.entries.size(), 3u);
  EXPECT_EQ(index.entryCount, 3u);
  uint64_t offset = kPatchFileHeaderSize;
  // Not the order of the fixtures, so the index must follow the file's own order.
  size_t order[] = {0, 2, 1};
  for (size_t i = 0; i < 3; ++i) {
    const IndexedEntry& entry = index.entries[i];
    const Bytes& bytes = e.all[order[i]];
    EXPECT_EQ(entry.number, i + 1);
    EXPECT_EQ(entry.offset, offset);
    EXPECT_TRUE(entry.payloadInFile);
    // The raw bytes kept for an entry are the start of what is in the file, and the payload length
    // is what remains behind the fixed-size header.
    EXPECT_TRUE(std::equal(entry.raw.begin(), entry.raw.end(), bytes.begin()));
    EXPECT_EQ(entry.header.payloadLength, static_cast<int64_t>(bytes.size() - kEntryHeaderSize));
    offset += bytes.size();
  }
}

TEST(PatchIndex, RefusesWhatIsNotAPatchFile) {
  testing::TempDir dir;
  Bytes wrongMagic = testing::patchFileOf({});
  // The last of the eight bytes of DREVFILE, so a comparison that stopped short would let this
  // file pass.
  wrongMagic[7] = 'X';
  struct Case {
    Bytes file;
    std::string error;
  };
  // The second file begins correctly but has 8 of the 16 header bytes, so it is refused for its
  // length, not for its beginning.
  const Case cases[] = {
      {{}, "not a patch file: it is shorter than the 16-byte file header"},
      {testing::bytesOf("DREVFILE"), "not a patch file: it is shorter than the 16-byte file header"},
      {wrongMagic, "not a patch file: it does not begin with DREVFILE"},
  };
  for (const Case& c : cases) {
    testing::writeFile(dir.file("p"), c.file);
    PatchIndex index;
    Error error = readPatchIndex(dir.file("p"), index);
    EXPECT_EQ(error.code(), ErrorCode::kPatchDamaged) << c.error;
    EXPECT_EQ(error.detail(), dir.file("p") + ": " + c.error);
  }
  // A file that cannot be opened has a code of its own, apart from one that was read and found
  // wrong.
  PatchIndex index;
  Error error = readPatchIndex(dir.file("missing"), index);
  EXPECT_EQ(error.code(), ErrorCode::kPatchUnreadable);
  EXPECT_EQ(error.detail(), "cannot open " + dir.file("missing") + ": No such file or directory");
}

TEST(AppendWholeEntries, CreatesAMissingOrEmptyFileWithItsHeader) {
  Entries e;
  testing::TempDir dir;
  // Zero bytes are refused by readPatchIndex but count as a new file when appending.
  testing::writeFile(dir.file("empty"), Bytes{});
  for (const char* name : {"missing", "empty"}) {
    ASSERT_EQ(appendWholeEntries(dir.file(name), {e.all[2], e.all[0]}).detail(), "") << name;
    EXPECT_EQ(testing::readFile(dir.file(name)), e.fileOf({2, 0})) << name;
  }
  EXPECT_EQ(dirNames(dir.path()), (std::vector<std::string>{"empty", "missing"}));
}

TEST(AppendWholeEntries, AddsBehindTheExistingEntriesAndRaisesTheCount) {
  Entries e;
  testing::TempDir dir;
  testing::writeFile(dir.file("p"), e.fileOf({1}));
  ASSERT_EQ(appendWholeEntries(dir.file("p"), {e.all[3]}).detail(), "");
  ASSERT_EQ(appendWholeEntries(dir.file("p"), {e.all[0], e.all[2]}).detail(), "");
  EXPECT_EQ(testing::readFile(dir.file("p")), e.fileOf({1, 3, 0, 2}));
  // Appending nothing succeeds and leaves the bytes as they are.
  ASSERT_EQ(appendWholeEntries(dir.file("p"), {}).detail(), "");
  EXPECT_EQ(testing::readFile(dir.file("p")), e.fileOf({1, 3, 0, 2}));
  EXPECT_EQ(dirNames(dir.path()), std::vector<std::string>{"p"});
}

TEST(AppendWholeEntries, KeepsTheModeAndFollowsASymbolicLink) {
  Entries e;
  testing::TempDir dir;
  testing::writeFile(dir.file("p"), e.fileOf({0}));
  chmod(dir.file("p").c_str(), 0640);
  // The target is relative to the folder of the link, so it names the file beside it.
  ASSERT_EQ(symlink("p", dir.file("link").c_str()), 0);
  ASSERT_EQ(appendWholeEntries(dir.file("link"), {e.all[1]}).detail(), "");
  struct stat status;
  // lstat looks at the link itself: replacing the link with a regular file would show up here.
  ASSERT_EQ(lstat(dir.file("link").c_str(), &status), 0);
  EXPECT_TRUE(S_ISLNK(status.st_mode));
  ASSERT_EQ(stat(dir.file("p").c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0640u);
  EXPECT_EQ(testing::readFile(dir.file("p")), e.fileOf({0, 1}));
}

TEST(AppendWholeEntries, NewFileTakesItsModeFromTheUmask) {
  Entries e;
  testing::TempDir dir;
  // The umask belongs to the whole process, so it is put back before the first assertion, which
  // could leave the test early.
  mode_t old = umask(027);
  std::string error = appendWholeEntries(dir.file("p"), {e.all[0]}).detail();
  umask(old);
  ASSERT_EQ(error, "");
  struct stat status;
  ASSERT_EQ(stat(dir.file("p").c_str(), &status), 0);
  // A new file asks for 0666, and the umask 027 takes away group write and all access for others:
  // 0666 & ~027 = 0640.
  EXPECT_EQ(status.st_mode & 07777, 0640u);
}

TEST(AppendWholeEntries, RefusesAndLeavesTheFileAsItWas) {
  Entries e;
  Bytes damaged = e.fileOf({0, 1});
  setCount(damaged, 5);
  // One byte short of its payload, so its header promises more than is given.
  Bytes cutEntry(e.all[1].begin(), e.all[1].end() - 1);
  struct Case {
    const char* name;
    Bytes file;
    std::vector<Bytes> entries;
    std::string error;  // after the path
  };
  const Case cases[] = {
      {"not a patch file",
       testing::bytesOf("just some text, long enough"),
       {e.all[0]},
       ": not a patch file: it does not begin with DREVFILE"},
      {"damaged", damaged, {e.all[2]}, " is damaged: file: entryCount is 5 but the file holds 2 entries"},
      {"short entry", e.fileOf({0}), {cutEntry}, "cannot append: not one whole entry"},
  };
  testing::TempDir dir;
  for (const Case& c : cases) {
    testing::writeFile(dir.file("p"), c.file);
    std::string error = appendWholeEntries(dir.file("p"), c.entries).detail();
    // Messages about the entries to add stand alone; those about the patch file begin with its
    // path, which is known only once the folder exists.
    std::string expected = c.error.rfind("cannot", 0) == 0 ? c.error : dir.file("p") + c.error;
    EXPECT_EQ(error, expected) << c.name;
    EXPECT_EQ(testing::readFile(dir.file("p")), c.file) << c.name;
    EXPECT_EQ(dirNames(dir.path()), std::vector<std::string>{"p"}) << c.name;
  }
}

TEST(AppendWholeEntries, FailsWithoutCreatingAnythingWhereNoFileCanBeMade) {
  Entries e;
  testing::TempDir dir;
  std::string path = dir.file("no-such-folder/p");
  EXPECT_EQ(appendWholeEntries(path, {e.all[0]}).detail(),
            "cannot create a file beside " + path + ": No such file or directory");
  // The missing parent folder is not created either.
  EXPECT_TRUE(dirNames(dir.path()).empty());
}

// Entries may come from an open file instead of memory: the scratch file
// beside PATCH, which leaves no name behind, even where PATCH is a link.
TEST(AppendWholeEntries, CopiesEntriesFromAScratchFileBesidePatch) {
  Entries e;
  testing::TempDir dir;
  ASSERT_EQ(mkdir(dir.file("real").c_str(), 0755), 0);
  testing::writeFile(dir.file("real/p"), e.fileOf({1}));
  ASSERT_EQ(symlink("real/p", dir.file("link").c_str()), 0);
  UniqueFd scratch;
  ASSERT_EQ(createScratchBeside(dir.file("link"), scratch).detail(), "");
  // The scratch file is still open here, yet the folder shows no name for it.
  EXPECT_EQ(dirNames(dir.file("real")), std::vector<std::string>{"p"});
  // The stray byte first: entries need not start the file.
  Bytes content = testing::join({{'x'}, e.all[3], e.all[0], e.all[2]});
  ASSERT_TRUE(writeAll(scratch.get(), content.data(), content.size()));
  // The span borrows the descriptor, so `scratch` must stay open until the last edit is done.
  auto span = [&](uint64_t offset, uint64_t length) {
    AddedEntry added;
    added.fd = scratch.get();
    added.offset = offset;
    added.length = length;
    added.file = "the scratch file";
    return added;
  };
  // Offsets follow the order written: the stray byte at 0, all[3] at 1, then all[0], then all[2].
  uint64_t second = 1 + e.all[3].size(), third = second + e.all[0].size();
  ASSERT_EQ(editPatchFile(dir.file("link"),
                          [&](const PatchIndex&, PatchEdit& edit) {
                            // Taken out of scratch order and with all[0] left out: the order of
                            // `added` decides the order in the patch.
                            edit.added = {span(third, e.all[2].size()), span(1, e.all[3].size())};
                            return Error();
                          }).detail(),
            "");
  EXPECT_EQ(testing::readFile(dir.file("real/p")), e.fileOf({1, 2, 3}));
  // A span that is not one whole entry is refused before anything is written.
  struct Case {
    AddedEntry span;
    std::string error;
  };
  // In turn: a start one byte early, an end one byte early, less than a header, and a span that
  // asks for 100 bytes where 10 are left.
  const Case cases[] = {
      {span(0, e.all[3].size()), "cannot append: not one whole entry"},
      {span(second, e.all[0].size() - 1), "cannot append: not one whole entry"},
      {span(third, kEntryHeaderSize - 1), "cannot append: not one whole entry"},
      {span(content.size() - 10, 100), "cannot read the scratch file: the file ends early"},
  };
  for (const Case& c : cases) {
    std::string error = editPatchFile(dir.file("link"), [&](const PatchIndex&, PatchEdit& edit) {
      edit.added = {c.span};
      return Error();
    }).detail();
    EXPECT_EQ(error, c.error) << c.span.offset;
    // Still the result of the successful edit above, since each refused one changes nothing.
    EXPECT_EQ(testing::readFile(dir.file("real/p")), e.fileOf({1, 2, 3}));
  }
  EXPECT_EQ(dirNames(dir.file("real")), std::vector<std::string>{"p"});
}

TEST(RemoveEntries, TheRestKeepTheirOrder) {
  Entries e;
  struct Case {
    std::vector<uint64_t> numbers;
    std::vector<size_t> left;
  };
  // Numbers count from 1 and `left` from 0: removing {2, 3} leaves {0, 3}. The numbers may come in
  // any order, removing all four leaves a file with just its header, and an empty list changes
  // nothing.
  const Case cases[] = {
      {{1}, {1, 2, 3}}, {{4}, {0, 1, 2}}, {{2, 3}, {0, 3}}, {{3, 1}, {1, 3}}, {{1, 2, 3, 4}, {}}, {{}, {0, 1, 2, 3}},
  };
  testing::TempDir dir;
  for (const Case& c : cases) {
    testing::writeFile(dir.file("p"), e.fileOf({0, 1, 2, 3}));
    ASSERT_EQ(removeEntries(dir.file("p"), c.numbers).detail(), "");
    EXPECT_EQ(testing::readFile(dir.file("p")), e.fileOf(c.left));
  }
  EXPECT_EQ(dirNames(dir.path()), std::vector<std::string>{"p"});
}

TEST(RemoveEntries, RefusesNumbersThatNameNoEntryOrRepeat) {
  Entries e;
  struct Case {
    std::vector<uint64_t> numbers;
    std::string error;
  };
  testing::TempDir dir;
  // In {1, 3} the valid number must not be removed before the bad one is found. The largest 64-bit
  // value checks that a number is neither narrowed nor wrapped, for instance by adding 1 to it.
  const Case cases[] = {
      {{0}, dir.file("p") + " has 2 entries; there is no entry 0"},
      {{1, 3}, dir.file("p") + " has 2 entries; there is no entry 3"},
      {{UINT64_MAX}, dir.file("p") + " has 2 entries; there is no entry 18446744073709551615"},
      {{2, 1, 2}, "entry 2 is named twice"},
  };
  Bytes file = e.fileOf({0, 1});
  for (const Case& c : cases) {
    testing::writeFile(dir.file("p"), file);
    Error error = removeEntries(dir.file("p"), c.numbers);
    EXPECT_EQ(error.code(), ErrorCode::kRefused) << c.error;
    EXPECT_EQ(error.detail(), c.error);
    EXPECT_EQ(testing::readFile(dir.file("p")), file);
  }
}

TEST(DescribeFault, NamesTheEntryOrTheFile) {
  // Number 0 is worded as "file", any other as "entry" and the number.
  EXPECT_EQ(describeFault({0, "entryCount is 1 but the file holds 2 entries"}),
            "file: entryCount is 1 but the file holds 2 entries");
  EXPECT_EQ(describeFault({12, "payloadLength has its top bit set"}), "entry 12: payloadLength has its top bit set");
}

}  // namespace
}  // namespace drevix
