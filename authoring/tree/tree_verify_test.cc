#include "authoring/tree/tree_verify.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>

#include "format/format.h"
#include "testing/patch_fixtures.h"
#include "testing/test_util.h"

namespace drevix {
namespace {

using testing::Bytes;

// Equal lengths, so that a delta made for one can stand in for another.
const std::map<char, Bytes> kContents = {
    {'A', testing::bytesOf("old content A")}, {'B', testing::bytesOf("new content B")},
    {'C', testing::bytesOf("new content C")}, {'D', testing::bytesOf("old content D")},
    {'E', testing::bytesOf("new content E")}, {'Z', testing::bytesOf("old content Z")},
};

std::string text(char name) {
  const Bytes& bytes = kContents.at(name);
  return toHex(testing::digestOf(bytes)) + " (" + std::to_string(bytes.size()) + " bytes)";
}

Bytes entry(char from, char to) {
  const Bytes& old = kContents.at(from);
  const Bytes& next = kContents.at(to);
  return testing::entryBytes(old, next, testing::positionalDelta(old, next));
}

class TreeVerify : public ::testing::Test {
 protected:
  // Folders r1, r2 and new, each file named by its content's letter.
  void makeTrees(const std::map<std::string, std::map<std::string, char>>& trees) {
    for (const auto& [folder, files] : trees) {
      ASSERT_EQ(mkdir(dir_.file(folder).c_str(), 0755), 0);
      for (const auto& [path, name] : files) testing::writeFile(dir_.file(folder + "/" + path), kContents.at(name));
    }
  }

  TreeVerifyReport check(const Bytes& patchFile, std::vector<std::string> olds = {"r1", "r2"}) {
    testing::writeFile(patch_, patchFile);
    for (std::string& old : olds) old = dir_.file(old);
    ReleasePairing pairing;
    EXPECT_EQ(scanReleases(olds, dir_.file("new"), pairing).detail(), "");
    TreeVerifyReport report;
    EXPECT_EQ(verifyTreePatch(patch_, pairing, report).detail(), "");
    return report;
  }

  std::string path(const std::string& relative) const { return dir_.file(relative); }

  testing::TempDir dir_;
  std::string patch_ = dir_.file("patch");
};

TEST_F(TreeVerify, CountsWhatEachFileWouldBecome) {
  makeTrees({{"r1", {{"p", 'A'}, {"q", 'C'}, {"s", 'D'}}}, {"r2", {{"p", 'A'}, {"s", 'E'}}},
             {"new", {{"p", 'B'}, {"q", 'C'}, {"s", 'E'}}}});
  TreeVerifyReport report = check(testing::patchFileOf({entry('A', 'B'), entry('Z', 'C')}));
  EXPECT_EQ(report.faults, std::vector<std::string>{});
  EXPECT_EQ(report.files, 5u);
  EXPECT_EQ(report.patched, 2u);   // r1/p and r2/p
  EXPECT_EQ(report.upToDate, 1u);  // r1/q, which entry 2 makes
  EXPECT_EQ(report.noEntry, 2u);   // r1/s, and r2/s that stays as it is without any entry making it
}

// In the order of the pairing: path, then release.
TEST_F(TreeVerify, OneLinePerFileThatWouldEndUpOtherwise) {
  makeTrees({{"r1", {{"p", 'A'}, {"q", 'C'}}}, {"r2", {{"p", 'A'}, {"q", 'D'}}}, {"new", {{"p", 'B'}, {"q", 'E'}}}});
  // Entry 1 makes C of A, where p must become B; entry 2 makes C, so r1/q
  // counts as up to date though it must become E.
  TreeVerifyReport report = check(testing::patchFileOf({entry('A', 'C'), entry('Z', 'C'), entry('D', 'E')}));
  EXPECT_EQ(report.faults, (std::vector<std::string>{
                               path("r1/p") + ": entry 1 would make it " + text('C') + ", but " + path("new/p") +
                                   " is " + text('B'),
                               path("r2/p") + ": entry 1 would make it " + text('C') + ", but " + path("new/p") +
                                   " is " + text('B'),
                               path("r1/q") + ": counts as up to date (entry 2 makes its content), but " +
                                   path("new/q") + " is " + text('E'),
                           }));
  EXPECT_EQ(report.patched, 1u);  // r2/q
}

TEST_F(TreeVerify, RebuildsWhatAnEntryWouldWriteOnce) {
  makeTrees({{"r1", {{"p", 'A'}, {"q", 'D'}}}, {"r2", {{"p", 'A'}}}, {"new", {{"p", 'B'}, {"q", 'E'}}}});
  // Names B, but its tuples make C.
  const Bytes& old = kContents.at('A');
  Bytes lying = testing::entryBytes(old, kContents.at('B'), testing::positionalDelta(old, kContents.at('C')));
  TreeVerifyReport report = check(testing::patchFileOf({lying, entry('D', 'E')}));
  std::string fault = "entry 1: rebuilt from " + path("r1/p") + ", the content does not match newDigest";
  EXPECT_EQ(report.faults, (std::vector<std::string>{path("r1/p") + ": " + fault, path("r2/p") + ": " + fault}));
  EXPECT_EQ(report.patched, 1u);

  // A damaged stream, and an entry whose payload runs past the end.
  Bytes damaged = testing::patchFileOf({entry('A', 'B'), entry('D', 'E')});
  damaged[kPatchFileHeaderSize + kEntryHeaderSize + 10] ^= 0x08;  // in the control stream's first CRC
  report = check(damaged);
  ASSERT_EQ(report.faults.size(), 2u);
  EXPECT_EQ(report.faults[0].rfind(path("r1/p") + ": entry 1: control stream: ", 0), 0u) << report.faults[0];
  Bytes cut = testing::patchFileOf({entry('A', 'B'), entry('D', 'E')});
  cut.erase(cut.end() - 5, cut.end());
  report = check(cut);
  EXPECT_EQ(report.faults, (std::vector<std::string>{path("r1/q") + ": entry 2: payload runs 5 bytes past the end of the file",
                                                     "entry 2: payload runs 5 bytes past the end of the file"}));
}

// DrevixApply reads the first entry whatever the count says, and no more
// than the count after it.
TEST_F(TreeVerify, FollowsTheEntryCountAsTheApplierDoes) {
  makeTrees({{"r1", {{"p", 'A'}, {"q", 'D'}}}, {"new", {{"p", 'B'}, {"q", 'E'}}}});
  Bytes file = testing::patchFileOf({entry('A', 'B'), entry('D', 'E')});
  encodePlain64(1, file.data() + kEntryCountOffset);
  TreeVerifyReport report = check(file, {"r1"});
  EXPECT_EQ(report.faults, std::vector<std::string>{"file: entryCount is 1 but the file holds 2 entries"});
  EXPECT_EQ(report.patched, 1u);
  EXPECT_EQ(report.noEntry, 1u);

  encodePlain64(0, file.data() + kEntryCountOffset);
  report = check(file, {"r1"});
  EXPECT_EQ(report.patched, 1u);
  EXPECT_EQ(report.noEntry, 1u);
}

TEST_F(TreeVerify, RefusesWhatIsNoPatchFile) {
  makeTrees({{"r1", {{"p", 'A'}}}, {"new", {{"p", 'B'}}}});
  testing::writeFile(patch_, "not a patch file at all");
  ReleasePairing pairing;
  ASSERT_EQ(scanReleases({dir_.file("r1")}, dir_.file("new"), pairing).detail(), "");
  TreeVerifyReport report;
  EXPECT_EQ(verifyTreePatch(patch_, pairing, report).detail(),
            patch_ + ": not a patch file: it does not begin with DREVFILE");
  EXPECT_EQ(verifyTreePatch(dir_.file("missing"), pairing, report).detail(),
            "cannot open " + dir_.file("missing") + ": No such file or directory");
}

}  // namespace
}  // namespace drevix
