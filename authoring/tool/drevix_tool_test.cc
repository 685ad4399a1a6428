// Black-box tests of the DrevixTool program: exact output bytes and exit
// statuses, what it leaves on disk, and that what it writes is applied by
// DrevixApply.
#include "authoring/tool/drevix_tool.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <map>

#include "authoring/patchfile/entry_listing.h"
#include "authoring/patchfile/patch_file.h"
#include "testing/test_util.h"

// POSIX leaves this declaration to the program; runOnTerminal hands it to posix_spawn, so the tool
// sees the tests' environment.
extern char** environ;

namespace drevix {
namespace {

using testing::Bytes;
using testing::RunResult;

const std::string kTool = DREVIX_TOOL_PATH;
const std::string kApply = DREVIX_APPLY_PATH;
const std::string kUpToDate = "DrevixApply: The old file seems to already be up to date.\n";
constexpr int64_t kNewSeconds = 1234567890;  // 2009-02-13 23:31:30 UTC

RunResult tool(const std::vector<std::string>& args) { return testing::runProgram(kTool, args); }

std::string hexOf(const Bytes& content) { return toHex(testing::digestOf(content)); }

// Every file of a directory with its content, to tell that nothing changed.
std::map<std::string, Bytes> snapshot(const std::string& dir) {
  // Covers the top level only: a subfolder appears by name with empty content. Equal maps mean the
  // same names and the same bytes, so a temporary file left behind shows up as an extra key; file
  // times are not compared.
  std::map<std::string, Bytes> files;
  for (const auto& item : std::filesystem::directory_iterator(dir)) {
    files[item.path().filename()] = item.is_regular_file() ? testing::readFile(item.path()) : Bytes{};
  }
  return files;
}

// Five releases of one file, each a few edits away from the one before.
class DrevixTool : public ::testing::Test {
 protected:
  // Each pass saves the content as release i, then edits it into the next one. Pass 1 changes 14
  // bytes (at 1000, 10000, ... 118000) and inserts 300 at 40000; passes 2 to 4 insert at 80000, 0
  // and 40000. Release i thus has 120000 + 300 * (i - 1) bytes, release 5 121200. The edits of
  // pass 5 go unused.
  void SetUp() override {
    Bytes content = testing::randomBytes(120'000, 5);
    for (int i = 1; i <= 5; ++i) {
      releases_.push_back(content);
      testing::writeFile(release(i), content);
      for (size_t at = static_cast<size_t>(i) * 1000; at < content.size(); at += 9000) content[at] ^= 0x21;
      Bytes insertion = testing::randomBytes(300, static_cast<uint64_t>(i));
      content.insert(content.begin() + 40'000 * (i % 3), insertion.begin(), insertion.end());
    }
    // Release 5 serves as NEW; its fixed modification time is what the list lines must show and
    // what DrevixApply must give the result.
    timeval times[2] = {{kNewSeconds, 0}, {kNewSeconds, 0}};
    ASSERT_EQ(utimes(release(5).c_str(), times), 0);
  }

  std::string release(int i) const { return dir_.file(std::string("v").append(std::to_string(i))); }
  const Bytes& content(int i) const { return releases_[static_cast<size_t>(i - 1)]; }

  // The list line the program must print for an entry from release i to 5.
  std::string line(uint64_t number, int i) const {
    // Digests and sizes come from the test's own contents; only the stream lengths are read from
    // the patch file, as they depend on the compression. So the entry must be in patch_, and the
    // file must read without error, when this is called: take the lines before a test removes or
    // damages anything.
    PatchIndex index;
    EXPECT_EQ(readPatchIndex(patch_, index), "");
    for (const IndexedEntry& entry : index.entries) {
      // Looked up by old digest, not by position, so a wrong `number` in the tool's output is
      // noticed.
      if (entry.header.oldDigest != testing::digestOf(content(i))) continue;
      const EntryHeader& h = entry.header;
      return std::to_string(number) + ": " + hexOf(content(i)) + " (" + std::to_string(content(i).size()) +
             " bytes) -> " + hexOf(content(5)) + " (" + std::to_string(content(5).size()) +
             " bytes), 2009-02-13 23:31:30 UTC, control " + std::to_string(h.controlLength) + ", difference " +
             std::to_string(h.differenceLength) + ", extra " +
             std::to_string(h.payloadLength - h.controlLength - h.differenceLength) + "\n";
    }
    ADD_FAILURE() << "no entry for release " << i;
    return {};
  }

  // Applies patch_ to release i with the real DrevixApply and demands release 5 back, modification
  // time included. A failed ASSERT in here leaves only this function, not the calling test.
  void expectApplies(int i) const {
    std::string out = dir_.file("applied");
    RunResult run = testing::runProgram(kApply, {release(i), out, patch_});
    EXPECT_EQ(run.err, "Patch applied successfully.\n") << "release " << i;
    EXPECT_EQ(run.status, 0) << "release " << i;
    EXPECT_EQ(testing::readFile(out), content(5)) << "release " << i;
    struct stat status;
    ASSERT_EQ(stat(out.c_str(), &status), 0);
    EXPECT_EQ(status.st_mtime, kNewSeconds);
  }

  testing::TempDir dir_;
  std::vector<Bytes> releases_;
  // Initialised from dir_, which must therefore be declared before it. The file itself does not
  // exist until a test makes it.
  std::string patch_ = dir_.file("patch");
};

// Help goes to standard output with status 0 and needs no operands, even after a command's name.
TEST_F(DrevixTool, HelpAndVersion) {
  for (std::vector<std::string> args :
       {std::vector<std::string>{"--help"}, {"-h"}, {"add", "--help"}, {"list", "-h"}}) {
    RunResult run = tool(args);
    EXPECT_EQ(run.out, toolUsage()) << args[0];
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.status, 0);
  }
  RunResult run = tool({"--version"});
  EXPECT_EQ(run.out, "DrevixTool " DREVIX_VERSION "\n");
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(toolUsage().substr(0, toolUsage().find('\n', toolUsage().find("usage:")) + 1),
            "DrevixTool " DREVIX_VERSION
            ": makes, lists and checks Drevix patch files\n\n"
            "usage: DrevixTool add [-q] [-j N] PATCH OLD... NEW\n");
}

TEST_F(DrevixTool, UsageErrors) {
  const std::string p = patch_, a = release(1), b = release(2);
  struct Case {
    std::vector<std::string> args;
    std::string cause;
  };
  // The rows hold both spellings of -j, the values 0 and 4097 just outside its range, and -3,
  // which is taken as the value though it starts with a dash. 18446744073709551616 is 2^64, one
  // more than a uint64_t holds, so an INDEX that overflows must be refused and not wrap round.
  const Case cases[] = {
      {{}, "no command given"},
      {{"frobnicate", p}, "unknown command 'frobnicate'"},
      {{"--version", p}, "--version takes nothing after it"},
      {{"add", p, b}, "add takes PATCH OLD... NEW"},
      {{"add"}, "add takes PATCH OLD... NEW"},
      {{"add", "-j", "0", p, a, b}, "-j needs a number of jobs from 1 to 4096, not '0'"},
      {{"add", "-j4097", p, a, b}, "-j needs a number of jobs from 1 to 4096, not '4097'"},
      {{"add", "-jx", p, a, b}, "-j needs a number of jobs from 1 to 4096, not 'x'"},
      {{"add", "-j", "-3", p, a, b}, "-j needs a number of jobs from 1 to 4096, not '-3'"},
      {{"add", p, a, b, "-j"}, "-j needs a number of jobs"},
      {{"add", "--json", p, a, b}, "unknown option '--json' for add"},
      {{"add", "-x", p, a, b}, "unknown option '-x' for add"},
      {{"remove", p}, "remove takes PATCH INDEX..."},
      {{"remove", p, "0"}, "INDEX must be an entry number from 1 up, not '0'"},
      {{"remove", p, "1x"}, "INDEX must be an entry number from 1 up, not '1x'"},
      {{"remove", p, "18446744073709551616"}, "INDEX must be an entry number from 1 up, not '18446744073709551616'"},
      {{"remove", p, "2", "1", "2"}, "entry 2 is named twice"},
      {{"remove", "-j", "2", p, "1"}, "unknown option '-j' for remove"},
      {{"list"}, "list takes one PATCH"},
      {{"list", p, a}, "list takes one PATCH"},
      {{"list", "-q", p}, "unknown option '-q' for list"},
      {{"verify"}, "verify takes PATCH [OLD...]"},
      {{"verify", "--json", p}, "unknown option '--json' for verify"},
  };
  // PATCH does not exist in this test, so the rows also show that operands are judged before the
  // file is opened; the snapshot would tell if a refused run had created it.
  auto before = snapshot(dir_.path());
  for (const Case& c : cases) {
    RunResult run = tool(c.args);
    EXPECT_EQ(run.err, "DrevixTool: " + c.cause + "\n" + toolUsage()) << c.cause;
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.status, 2) << c.cause;
  }
  EXPECT_EQ(snapshot(dir_.path()), before);
}

TEST_F(DrevixTool, MultiVersionPatchFile) {
  RunResult run = tool({"add", patch_, release(1), release(2), release(3), release(5)});
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, line(1, 1) + line(2, 2) + line(3, 3));

  // A second run appends: numbering goes on at 4, and only the new entry is printed.
  run = tool({"add", patch_, release(4), release(5)});
  EXPECT_EQ(run.out, line(4, 4));
  EXPECT_EQ(run.status, 0);

  run = tool({"list", patch_});
  EXPECT_EQ(run.out, line(1, 1) + line(2, 2) + line(3, 3) + line(4, 4));
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.status, 0);

  for (int i = 1; i <= 4; ++i) expectApplies(i);
  // Release 5 is the new content itself: nothing is left to patch, and that counts as success.
  run = testing::runProgram(kApply, {release(5), dir_.file("applied"), patch_});
  EXPECT_EQ(run.err, kUpToDate);
  EXPECT_EQ(run.status, 0);

  // The OLD files come in another order than the entries, so verify must pair them by content and
  // not by position.
  run = tool({"verify", patch_, release(4), release(2), release(1), release(3)});
  EXPECT_EQ(run.out, patch_ + ": 4 entries, 4 rebuilt, no faults\n");
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.status, 0);
}

TEST_F(DrevixTool, ListAsJson) {
  // Release 3 is added first, so it must be entry 1 in the JSON below: entries follow the command
  // line, not the releases.
  ASSERT_EQ(tool({"add", "-q", patch_, release(3), release(1), release(5)}).status, 0);
  PatchIndex index;
  ASSERT_EQ(readPatchIndex(patch_, index), "");
  RunResult run = tool({"list", "--json", patch_});
  std::string first =
      "{\"entryCount\": 2, \"entries\": [\n  {\"index\": 1, \"offset\": 16, \"oldDigest\": \"" + hexOf(content(3)) +
      "\", \"oldSize\": " + std::to_string(content(3).size()) + ", \"newDigest\": \"" + hexOf(content(5)) +
      "\", \"newSize\": " + std::to_string(content(5).size()) + ", \"newTime\": \"2009-02-13T23:31:30Z\"";
  // The spelled-out start fixes the format itself; the comparison with formatIndexJson alone would
  // follow a change made to that function.
  EXPECT_EQ(run.out.substr(0, first.size()), first);
  EXPECT_EQ(run.out, formatIndexJson(index));
  EXPECT_EQ(run.status, 0);

  testing::writeFile(dir_.file("empty"), testing::patchFileOf({}));
  run = tool({"list", "--json", dir_.file("empty")});
  EXPECT_EQ(run.out, "{\"entryCount\": 0, \"entries\": []}\n");
  EXPECT_EQ(run.status, 0);
}

// Tries one job, fewer jobs than the four entries and more than them. Whatever order the builds
// finish in, the files must be the same byte for byte, with the entries in the order given.
TEST_F(DrevixTool, JobsDoNotChangeTheResult) {
  std::vector<std::string> olds = {release(4), release(1), release(3), release(2)};
  for (std::string jobs : {"1", "3", "16"}) {
    std::vector<std::string> args = {"add", "-q", "-j", jobs, dir_.file("p" + jobs)};
    args.insert(args.end(), olds.begin(), olds.end());
    args.push_back(release(5));
    RunResult run = tool(args);
    EXPECT_EQ(run.out + run.err, "");
    EXPECT_EQ(run.status, 0);
  }
  Bytes serial = testing::readFile(dir_.file("p1"));
  EXPECT_EQ(testing::readFile(dir_.file("p3")), serial);
  EXPECT_EQ(testing::readFile(dir_.file("p16")), serial);
  PatchIndex index;
  ASSERT_EQ(readPatchIndex(dir_.file("p1"), index), "");
  ASSERT_EQ(index.entries.size(), 4u);
  int order[] = {4, 1, 3, 2};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(index.entries[i].header.oldDigest, testing::digestOf(content(order[i])));
  }
}

TEST_F(DrevixTool, RemoveKeepsTheOthersInOrder) {
  ASSERT_EQ(tool({"add", "-q", patch_, release(1), release(2), release(3), release(4), release(5)}).status, 0);
  // Taken now, while the entries are still in patch_ under their first numbers.
  std::string lines[] = {line(1, 1), line(2, 2), line(3, 3), line(4, 4)};

  RunResult run = tool({"remove", patch_, "4", "2"});
  EXPECT_EQ(run.out, lines[1] + lines[3]);  // in file order, with their numbers before the removal
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.status, 0);
  // Release 3 was entry 3 and moves up to 2 once entry 2 is gone.
  EXPECT_EQ(tool({"list", patch_}).out, line(1, 1) + line(2, 3));

  expectApplies(1);
  expectApplies(3);
  run = testing::runProgram(kApply, {release(2), dir_.file("applied"), patch_});
  EXPECT_EQ(run.err, "DrevixApply: No patch exists for the old file.\n");
  EXPECT_EQ(run.status, 1);

  // Removing the last entries leaves a patch file that holds none, not a missing file.
  run = tool({"remove", "-q", patch_, "1", "2"});
  EXPECT_EQ(run.out + run.err, "");
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(testing::readFile(patch_), testing::patchFileOf({}));
  run = tool({"list", patch_});
  EXPECT_EQ(run.out + run.err, "");
  EXPECT_EQ(run.status, 0);
}

// The cases share the same files, so the folder is compared after each one: a refusal that wrote
// something is told by its own message and not by a later case.
TEST_F(DrevixTool, RefusalsLeaveEveryFileAsItWas) {
  ASSERT_EQ(tool({"add", "-q", patch_, release(1), release(5)}).status, 0);
  testing::writeFile(dir_.file("copy of v2"), content(2));
  testing::writeFile(dir_.file("empty"), Bytes{});
  testing::writeFile(dir_.file("text"), "this is no patch file at all");
  Bytes damaged = testing::readFile(patch_);
  // Raises the stored count to 2 over a single entry: the entry itself stays whole, and only the
  // mismatch marks the file as damaged.
  encodePlain64(2, damaged.data() + kEntryCountOffset);
  testing::writeFile(dir_.file("damaged"), damaged);
  const std::string p = patch_, missing = dir_.file("missing");
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // In the second row release 2 could be added, yet the whole run is refused because of release 1.
  // Of two equal OLD files the later one is complained of. A missing PATCH is an error for remove,
  // while add would create it.
  const Case cases[] = {
      {{"add", p, release(1), release(5)}, "entry 1 of the patch file is already made for " + release(1)},
      {{"add", p, release(2), release(1), release(5)}, "entry 1 of the patch file is already made for " + release(1)},
      {{"add", p, release(5), release(5)}, release(5) + " has the same content as " + release(5)},
      {{"add", p, release(2), dir_.file("copy of v2"), release(5)},
       dir_.file("copy of v2") + " has the same content as " + release(2)},
      {{"add", p, dir_.file("empty"), release(5)}, dir_.file("empty") + " is empty; an empty file cannot be patched"},
      {{"add", p, release(2), dir_.file("empty")},
       dir_.file("empty") + " is empty; an empty file is never put in place"},
      {{"add", p, missing, release(5)}, "cannot open " + missing + ": No such file or directory"},
      {{"add", p, release(2), missing}, "cannot open " + missing + ": No such file or directory"},
      {{"add", p, dir_.path(), release(5)}, dir_.path() + " is not a regular file"},
      {{"add", dir_.file("text"), release(2), release(5)},
       dir_.file("text") + ": not a patch file: it does not begin with DREVFILE"},
      {{"add", dir_.file("damaged"), release(2), release(5)},
       dir_.file("damaged") + " is damaged: file: entryCount is 2 but the file holds 1 entry"},
      {{"remove", p, "2"}, p + " has 1 entry; there is no entry 2"},
      {{"remove", dir_.file("text"), "1"}, dir_.file("text") + ": not a patch file: it does not begin with DREVFILE"},
      {{"remove", dir_.file("damaged"), "1"},
       dir_.file("damaged") + " is damaged: file: entryCount is 2 but the file holds 1 entry"},
      {{"remove", missing, "1"}, "cannot open " + missing + ": No such file or directory"},
  };
  auto before = snapshot(dir_.path());
  for (const Case& c : cases) {
    RunResult run = tool(c.args);
    EXPECT_EQ(run.err, "DrevixTool: " + c.message + "\n") << c.message;
    EXPECT_EQ(run.out, "") << c.message;
    EXPECT_EQ(run.status, 1) << c.message;
    EXPECT_EQ(snapshot(dir_.path()), before) << c.message;
  }
}

TEST_F(DrevixTool, AddCreatesTheFileOnlyWhereItCan) {
  // The new patch file is first written beside PATCH, so a missing folder fails at that step; add
  // does not create the folder.
  std::string nowhere = dir_.file("no-such-folder/patch");
  RunResult run = tool({"add", nowhere, release(1), release(5)});
  EXPECT_EQ(run.err, "DrevixTool: cannot create a file beside " + nowhere + ": No such file or directory\n");
  EXPECT_EQ(run.status, 1);

  testing::writeFile(patch_, Bytes{});  // an empty file is made a patch file
  run = tool({"add", "-q", patch_, release(1), release(5)});
  EXPECT_EQ(run.status, 0);
  expectApplies(1);
}

// A run killed half way through writing leaves the old patch file intact.
TEST_F(DrevixTool, InterruptedWriteLeavesThePatchFileIntact) {
  if (access("/usr/bin/prlimit", X_OK) != 0) GTEST_SKIP() << "prlimit is not installed";
  ASSERT_EQ(tool({"add", "-q", patch_, release(1), release(5)}).status, 0);
  Bytes before = testing::readFile(patch_);
  // Files may grow to 200 bytes: the new file's first entry does not fit.
  RunResult run =
      testing::runProgram("/usr/bin/prlimit", {"--fsize=200", kTool, "add", patch_, release(2), release(5)});
  // prlimit sets the limit and then becomes the tool, which inherits it. A write past the limit
  // raises SIGXFSZ, and runProgram gives death by a signal as 128 plus its number, as shells do.
  EXPECT_EQ(run.status, 128 + SIGXFSZ);
  EXPECT_EQ(testing::readFile(patch_), before);
  expectApplies(1);
}

// No room for the new file: the run fails, cleans up, and the old file stays.
TEST_F(DrevixTool, FullFileSystemLeavesThePatchFileIntact) {
  testing::TempDir dir("/var/tmp");
  std::string folder = dir.file("small");
  ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
  std::string patch = folder + "/patch", report = dir.file("report");
  // The first entry turns unrelated random bytes into release 5, so it must carry nearly all of
  // its 121200 bytes, which bzip2 cannot shrink. The small folder holds 163840 bytes: enough for
  // that patch file once, but not for a second, longer one beside it.
  Bytes unrelated = testing::randomBytes(100'000, 77);
  testing::writeFile(dir.file("unrelated"), unrelated);
  std::string newPath = release(5), oldPath = dir.file("unrelated");
  // The lambda returns 10 or 11 when the mount or the first add fails, which the ASSERT_EQ below
  // then shows as the cause.
  int rc = testing::inPrivateMounts([&] {
    if (!testing::mountTmpfs(folder, 160 * 1024)) return 10;
    RunResult first = testing::runProgram(kTool, {"add", "-q", patch, oldPath, newPath});
    if (first.status != 0) return 11;
    Bytes before = testing::readFile(patch);
    RunResult second = testing::runProgram(kTool, {"add", "-q", patch, release(1), newPath});
    std::string left;
    for (const auto& item : std::filesystem::directory_iterator(folder)) left += item.path().filename().string() + ";";
    // Four fields split by "|": status, messages, names left in the folder, and the state of the
    // patch file. The report lies outside the small folder, so there is room to write it.
    testing::writeFile(report, std::to_string(second.status) + "|" + second.err + "|" + left + "|" +
                                   (testing::readFile(patch) == before ? "intact" : "changed"));
    return 0;
  });
  if (rc == -1) GTEST_SKIP() << "needs root for a private mount namespace";
  ASSERT_EQ(rc, 0);
  Bytes text = testing::readFile(report);
  // "patch;" as the only name shows that the unfinished new file was taken away.
  EXPECT_EQ(std::string(text.begin(), text.end()),
            "1|DrevixTool: cannot write " + patch + ": No space left on device\n|patch;|intact");
}

TEST_F(DrevixTool, ListTellsDamageOnStandardError) {
  ASSERT_EQ(tool({"add", "-q", patch_, release(1), release(2), release(5)}).status, 0);
  std::string lines = line(1, 1) + line(2, 2);
  Bytes file = testing::readFile(patch_);
  // The count now says 3 while two entries follow. list must still print both on standard output,
  // though the run fails.
  encodePlain64(3, file.data() + kEntryCountOffset);
  testing::writeFile(patch_, file);
  RunResult run = tool({"list", patch_});
  EXPECT_EQ(run.out, lines);
  EXPECT_EQ(run.err, "DrevixTool: " + patch_ + ": file: entryCount is 3 but the file holds 2 entries\n");
  EXPECT_EQ(run.status, 1);

  run = tool({"list", dir_.file("missing")});
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "DrevixTool: cannot open " + dir_.file("missing") + ": No such file or directory\n");
  EXPECT_EQ(run.status, 1);
}

TEST_F(DrevixTool, VerifyReportsFaultsByEntry) {
  ASSERT_EQ(tool({"add", "-q", patch_, release(1), release(2), release(5)}).status, 0);
  Bytes good = testing::readFile(patch_);
  // Without OLD files nothing is rebuilt; only the patch file itself is checked.
  RunResult run = tool({"verify", patch_});
  EXPECT_EQ(run.out, patch_ + ": 2 entries, 0 rebuilt, no faults\n");
  EXPECT_EQ(run.status, 0);

  Bytes countWrong = good;
  encodePlain64(1, countWrong.data() + kEntryCountOffset);
  testing::writeFile(patch_, countWrong);
  // The two faults are independent: the wrong count does not keep verify from rebuilding release
  // 1, and release 3 has no entry. Faults are verify's result, so they go to standard output.
  run = tool({"verify", patch_, release(1), release(3)});
  EXPECT_EQ(run.out, "file: entryCount is 1 but the file holds 2 entries\n" + release(3) +
                         ": no entry is made for this file\n" + patch_ + ": 2 entries, 1 rebuilt, 2 faults\n");
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.status, 1);
  run = tool({"verify", "-q", patch_, release(1)});
  EXPECT_EQ(run.out + run.err, "");
  EXPECT_EQ(run.status, 1);

  // A byte flipped in each stream of the second entry, in its first CRC
  // (after "BZh9" and a 6-byte marker): bzip2 ignores some bits of a small
  // stream, but never these.
  PatchIndex index;
  // The sound bytes go back first, since patch_ still holds the wrong count and the offsets below
  // must come from an index read without error.
  testing::writeFile(patch_, good);
  ASSERT_EQ(readPatchIndex(patch_, index), "");
  const IndexedEntry& second = index.entries[1];
  const EntryHeader& h = second.header;
  struct Case {
    const char* stream;
    int64_t start, length;
  };
  // The payload holds the three streams one after another, so each starts where the one before
  // ends, and the last takes the rest.
  const Case cases[] = {
      {"control", 0, h.controlLength},
      {"difference", h.controlLength, h.differenceLength},
      {"extra", h.controlLength + h.differenceLength, h.payloadLength - h.controlLength - h.differenceLength},
  };
  for (const Case& c : cases) {
    Bytes damaged = good;
    // The byte to flip has index 10, after the 4 bytes of "BZh9" and the 6 of the marker; a
    // shorter stream would put the flip into its neighbour or past the payload.
    ASSERT_GT(c.length, 10);
    damaged[second.offset + kEntryHeaderSize + static_cast<uint64_t>(c.start) + 10] ^= 0x08;
    testing::writeFile(patch_, damaged);
    run = tool({"verify", patch_, release(1), release(2)});
    // rfind at 0 tests for a prefix: the first line must name entry 2 and the very stream damaged.
    // The next check leaves the number of faults open, while "1 rebuilt" shows that entry 1 still
    // works.
    EXPECT_EQ(run.out.rfind(std::string("entry 2: ") + c.stream + " stream: ", 0), 0u) << run.out;
    EXPECT_NE(run.out.find(patch_ + ": 2 entries, 1 rebuilt, "), std::string::npos) << run.out;
    EXPECT_EQ(run.status, 1) << c.stream;
  }

  run = tool({"verify", dir_.file("missing")});
  EXPECT_EQ(run.err, "DrevixTool: cannot open " + dir_.file("missing") + ": No such file or directory\n");
  EXPECT_EQ(run.status, 1);
}

// Runs the tool with standard error on a terminal and returns what the
// terminal received.
std::string runOnTerminal(const std::vector<std::string>& args, int& status) {
  // The test keeps the master side and the tool gets the other as standard error; O_NOCTTY keeps
  // the terminal from becoming the controlling one.
  int master = posix_openpt(O_RDWR | O_NOCTTY);
  EXPECT_GE(master, 0);
  EXPECT_EQ(grantpt(master), 0);
  EXPECT_EQ(unlockpt(master), 0);
  std::string terminal = ptsname(master);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Input and output go to /dev/null, so the list lines cannot mix with what the terminal
  // receives.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, terminal.c_str(), O_RDWR | O_NOCTTY, 0);
  std::vector<std::string> all = {kTool};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // argv borrows the characters of `all`, which must not change until the spawn.
  for (std::string& arg : all) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t pid;
  EXPECT_EQ(posix_spawn(&pid, kTool.c_str(), &actions, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  std::string seen;
  bool exited = false;
  int waitStatus = 0;
  // Reading goes on while the tool runs, as a full terminal buffer would block it. Once waitpid
  // has seen the end, further rounds with a timeout of 0 drain what is left. POLLIN is tested on
  // its own because poll also wakes for a hang-up without data.
  for (;;) {
    pollfd fd = {master, POLLIN, 0};
    if (poll(&fd, 1, exited ? 0 : 50) > 0 && (fd.revents & POLLIN)) {
      char buffer[4096];
      ssize_t got = read(master, buffer, sizeof buffer);
      if (got > 0) {
        seen.append(buffer, static_cast<size_t>(got));
        continue;
      }
    }
    if (exited) break;
    exited = waitpid(pid, &waitStatus, WNOHANG) == pid;
  }
  close(master);
  // Death by a signal has no exit status and becomes -1, which the callers' check for 0 rejects.
  status = WIFEXITED(waitStatus) ? WEXITSTATUS(waitStatus) : -1;
  return seen;
}

TEST_F(DrevixTool, ProgressLineOnlyOnATerminalAndNotWhenQuiet) {
  int status = -1;
  std::string seen = runOnTerminal({"add", dir_.file("p1"), release(1), release(2), release(5)}, status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(seen.rfind("\rDrevixTool: building 2 entries: ", 0), 0u) << seen;
  // Finds the last line drawn and counts its characters up to the next carriage return. For a line
  // of 40 the output must end in a return, 40 spaces and a return, 42 bytes, hence shown + 2: the
  // text is blanked and the cursor is back at the left.
  size_t lastText = seen.rfind("\rDrevixTool: building 2 entries: ");
  size_t shown = seen.find('\r', lastText + 1) - lastText - 1;
  std::string cleared = std::string(1, '\r').append(shown, ' ').append(1, '\r');
  EXPECT_EQ(seen.substr(seen.size() - shown - 2), cleared) << "the line is cleared";

  // -q silences the terminal without touching the result: p1 and p2 must be equal.
  seen = runOnTerminal({"add", "-q", dir_.file("p2"), release(1), release(2), release(5)}, status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(seen, "");
  EXPECT_EQ(testing::readFile(dir_.file("p1")), testing::readFile(dir_.file("p2")));

  // Not a terminal: nothing but the list lines.
  RunResult run = tool({"add", dir_.file("p3"), release(1), release(2), release(5)});
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.status, 0);
}

// Shows that an entry's payload is plain BSDIFF40 data: with the standard header put before it,
// bspatch must rebuild release 5.
TEST_F(DrevixTool, EntriesAreAppliedExactlyByBspatch) {
  if (std::string(BSPATCH_PATH).empty()) GTEST_SKIP() << "bspatch is not installed";
  ASSERT_EQ(tool({"add", "-q", patch_, release(1), release(2), release(3), release(4), release(5)}).status, 0);
  PatchIndex index;
  ASSERT_EQ(readPatchIndex(patch_, index), "");
  Bytes file = testing::readFile(patch_);
  ASSERT_EQ(index.entries.size(), 4u);
  for (int i = 1; i <= 4; ++i) {
    const IndexedEntry& entry = index.entries[static_cast<size_t>(i - 1)];
    // The 32-byte BSDIFF40 header: magic, control length, difference length, new size.
    Bytes patch = testing::bytesOf("BSDIFF40");
    // Makes room for the three 8-byte numbers at 8, 16 and 24. They use the sign-magnitude form
    // bspatch reads, not the plain one of entryCount.
    patch.resize(32);
    encodeSignMagnitude64(entry.header.controlLength, patch.data() + 8);
    encodeSignMagnitude64(entry.header.differenceLength, patch.data() + 16);
    encodeSignMagnitude64(entry.header.newSize, patch.data() + 24);
    // The payload starts right after the entry's header and has its streams in the order BSDIFF40
    // wants, so it is copied unchanged.
    auto payload = file.begin() + static_cast<std::ptrdiff_t>(entry.offset + kEntryHeaderSize);
    patch.insert(patch.end(), payload, payload + entry.header.payloadLength);
    testing::writeFile(dir_.file("bsdiff"), patch);
    RunResult run = testing::runProgram(BSPATCH_PATH, {release(i), dir_.file("out"), dir_.file("bsdiff")});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(testing::readFile(dir_.file("out")), content(5)) << "release " << i;
  }
}

}  // namespace
}  // namespace drevix
