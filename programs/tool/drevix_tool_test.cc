// Black-box tests of the DrevixTool program: exact output bytes and exit
// statuses, what it leaves on disk, and that what it writes is applied by
// DrevixApply.
#include "programs/tool/drevix_tool.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <csignal>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <set>
#include <sstream>

#include "authoring/patchfile/codec_choice.h"
#include "authoring/patchfile/entry_listing.h"
#include "authoring/patchfile/patch_file.h"
#include "programs/tool/tool_test_checks.h"
#include "testing/patch_fixtures.h"
#include "testing/test_util.h"

namespace drevix {
namespace {

using testing::Bytes;
using testing::RunResult;

// Runs the built DrevixTool as a child process and compares its output, messages and exit status
// with the exact text expected. The fixture writes five releases of one file into a temporary
// directory, with release 5 mostly used as the new file and the earlier ones as old files.
// Expected list lines are put together from the index of the patch file that patch_ names, and
// DrevixApply is run to show that entries really give release 5. Tests that need root, strace,
// prlimit or another tool skip themselves where it cannot be used.
const std::string kTool = DREVIX_TOOL_PATH;
const std::string kApply = DREVIX_APPLY_PATH;
const std::string kUpToDate = "DrevixApply: The old file seems to already be up to date.\n";
constexpr int64_t kNewSeconds = 1234567890;  // 2009-02-13 23:31:30 UTC

RunResult tool(const std::vector<std::string>& args) { return testing::runProgram(kTool, args); }

std::string hexOf(const Bytes& content) { return toHex(testing::digestOf(content)); }

// Every file of a directory with its content, to tell that nothing changed.
std::map<std::string, Bytes> snapshot(const std::string& dir) {
  std::map<std::string, Bytes> files;
  for (const auto& item : std::filesystem::directory_iterator(dir)) {
    // What is not a regular file is kept by name with empty content. Reading is not tried there,
    // since a test puts a FIFO in this directory and opening one to read would wait for a writer.
    files[item.path().filename()] = item.is_regular_file() ? testing::readFile(item.path()) : Bytes{};
  }
  return files;
}

// Five releases of one file, each a few edits away from the one before.
class DrevixTool : public ::testing::Test {
 protected:
  void SetUp() override {
    Bytes content = testing::randomBytes(120'000, 5);
    for (int i = 1; i <= 5; ++i) {
      // The content is saved before it is edited, so pass i stores release i and then turns the
      // content into release i + 1. The edits of the fifth pass are not used. Each pass inserts
      // 300 bytes, so the sizes run from 120000 for release 1 to 121200 for release 5.
      releases_.push_back(content);
      testing::writeFile(release(i), content);
      // Pass 2 changes bytes 2000, 11000, 20000 and so on. An XOR with a value other than zero
      // changes the byte each time, so neighbouring releases differ in many scattered places.
      for (size_t at = static_cast<size_t>(i) * 1000; at < content.size(); at += 9000) content[at] ^= 0x21;
      Bytes insertion = testing::randomBytes(300, static_cast<uint64_t>(i));
      // The place of the insertion moves with i: 40000 after release 1, 80000 after release 2, the
      // very start after release 3 and 40000 again after release 4. What follows it is shifted, so
      // a patch has to find moved data too.
      content.insert(content.begin() + 40'000 * (i % 3), insertion.begin(), insertion.end());
    }
    // An entry records the new file's time, and both the list lines and DrevixApply's output show
    // it. It is therefore set to a known second here instead of being left at the moment of the
    // test run.
    timeval times[2] = {{kNewSeconds, 0}, {kNewSeconds, 0}};
    ASSERT_EQ(utimes(release(5).c_str(), times), 0);
  }

  std::string release(int i) const { return dir_.file(std::string("v").append(std::to_string(i))); }
  // Releases count from 1 and the vector from 0, so content(5) is releases_[4]. `i` must lie
  // between 1 and 5.
  const Bytes& content(int i) const { return releases_[static_cast<size_t>(i - 1)]; }

  // The list line the program must print for an entry from release i to 5.
  std::string line(uint64_t number, int i) const {
    // The entry is looked up in the file patch_ names at the time of the call. A test that lists
    // another file must point patch_ at it first, and one that removes or damages entries must
    // take its lines beforehand.
    PatchIndex index;
    EXPECT_EQ(readPatchIndex(patch_, index).detail(), "");
    for (const IndexedEntry& entry : index.entries) {
      // The old content's digest picks the entry, not `number`, which is only printed. After a
      // removal the two differ: line(2, 3) is release 3 standing as entry 2.
      if (entry.header.oldDigest != testing::digestOf(content(i))) continue;
      const EntryHeader& h = entry.header;
      return std::to_string(number) + ": " + hexOf(content(i)) + " (" + std::to_string(content(i).size()) +
             " bytes) -> " + hexOf(content(5)) + " (" + std::to_string(content(5).size()) +
             " bytes), 2009-02-13 23:31:30 UTC, control " + std::to_string(h.controlLength) + ", difference " +
             std::to_string(h.differenceLength) + ", extra " +
             std::to_string(h.payloadLength - h.controlLength - h.differenceLength) + "\n";
    }
    // A fatal gtest assertion can only be used in a function that returns void, so a missing entry
    // is recorded as a failure and an empty line is returned, which no listing will match.
    ADD_FAILURE() << "no entry for release " << i;
    return {};
  }

  // Applies patch_ to release i with DrevixApply and compares the result with release 5, its
  // content and its modification time. The output name is the same at each call, so a second call
  // also writes over the result of the first.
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

  // Must stay ahead of patch_: members are initialized in the order they are declared, and patch_
  // asks dir_ for its path.
  testing::TempDir dir_;
  std::vector<Bytes> releases_;
  // Only a path at first; nothing is created until a test adds an entry. It is not const because
  // the tests of links and long paths point it at other files for line() to read.
  std::string patch_ = dir_.file("patch");
};

// The usage lines of each command, as its usage errors and its help show them.
const std::map<std::string, std::string> kUsage = {
    {"add",
     "usage: DrevixTool add [-q] [--json] [-j N] [--cache DIR] [--codec LIST] PATCH OLD...\n"
     "                  NEW\n"
     "       DrevixTool add [-q] [--json] [-j N] [--shard K/N] [--cache DIR]\n"
     "                  [--codec LIST] --tree PATCH OLDDIR... NEWDIR\n"},
    {"merge", "usage: DrevixTool merge [-q] [--json] PATCH SOURCE...\n"},
    {"remove", "usage: DrevixTool remove [-q] [--json] PATCH INDEX...\n"},
    {"list", "usage: DrevixTool list [-q] [--json] PATCH\n"},
    {"verify",
     "usage: DrevixTool verify [-q] [--json] PATCH [OLD...]\n"
     "       DrevixTool verify [-q] [--json] --tree PATCH OLDDIR... NEWDIR\n"},
    {"release",
     "usage: DrevixTool release [-q] [--json] --product ID --name NAME --seq N\n"
     "                  [--expires TIME] [--sign SECKEY [--password-file FILE]]\n"
     "                  [--from OLDDIR]... [-j N] [--no-bundles] OUTDIR NEWDIR [PATCH...]\n"},
    {"check", "usage: DrevixTool check [-q] [--json] -k PUBKEY RELEASE [FOLDER]\n"},
    {"prune", "usage: DrevixTool prune [-q] [--json] [--yes] [-k PUBKEY] OUTDIR\n"},
    {"help", "usage: DrevixTool help [COMMAND]\n"},
};

TEST_F(DrevixTool, HelpAndVersion) {
  // Four ways to the same text. The last names a command that does not exist, for which a request
  // for help is answered with the whole help and status 0 instead of the unknown-command error.
  for (std::vector<std::string> args : {std::vector<std::string>{"--help"}, {"-h"}, {"help"}, {"frobnicate", "-h"}}) {
    RunResult run = tool(args);
    EXPECT_EQ(run.out, toolUsage()) << args[0];
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.status, 0);
  }
  // Takes the help's text up to the end of the first line that holds "usage:", so the heading and
  // the first usage line are pinned here and the rest is free to change.
  EXPECT_EQ(toolUsage().substr(0, toolUsage().find('\n', toolUsage().find("usage:")) + 1),
            "DrevixTool " DREVIX_VERSION
            ": makes, lists and checks Drevix patch files\n\n"
            "usage: DrevixTool add [-q] [--json] [-j N] [--cache DIR] [--codec LIST] PATCH OLD...\n");
  // Each command's help is its own, however it is asked for, and starts
  // with its usage lines.
  for (const auto& [command, usage] : kUsage) {
    RunResult asked = tool({"help", command});
    EXPECT_EQ(asked.err, "") << command;
    EXPECT_EQ(asked.status, 0) << command;
    // rfind with position 0 can only match at the very start, so a result of 0 means that the text
    // begins with the usage lines. The same test for a prefix is used throughout these tests.
    EXPECT_EQ(asked.out.rfind(usage + "\n", 0), 0u) << asked.out;
    EXPECT_NE(asked.out, toolUsage());
    // Help is looked for before the arguments are parsed, so it is given even after an unknown
    // option such as --bogus, or with operands that the command would refuse.
    for (std::vector<std::string> args : {std::vector<std::string>{command, "--help"}, {command, "-h"},
                                          {command, "--bogus", "--help"}, {command, "-q", "x", "-h", "--json"}}) {
      RunResult run = tool(args);
      EXPECT_EQ(run.out, asked.out) << command;
      EXPECT_EQ(run.err, "");
      EXPECT_EQ(run.status, 0);
    }
  }
  // The version is the package's, whatever command it follows.
  for (std::vector<std::string> args : {std::vector<std::string>{"--version"}, {"list", "--version"},
                                        {"add", "-q", "--version", "x"}, {"prune", "--version"}}) {
    RunResult run = tool(args);
    EXPECT_EQ(run.out, "DrevixTool " DREVIX_VERSION "\n") << args[0];
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.status, 0);
  }
  // Status 1 and not 2: the command line is accepted, and the run fails only when it tries to open
  // a file called --version.
  EXPECT_EQ(tool({"list", "--", "--version"}).status, 1) << "after -- it is a patch file";
}

TEST_F(DrevixTool, UsageErrors) {
  const std::string p = patch_, a = release(1), b = release(2);
  struct Case {
    std::vector<std::string> args;
    std::string cause;
  };
  // Some rows sit at the edges. 4097 is one above the most jobs allowed, and 18446744073709551616
  // is 2 to the 64th, one more than 64 bits hold, so it must be refused and not wrap to 0. In "-j
  // -3" the value is taken although it begins with a dash. In "-qq" the second q counts as a value
  // joined to -q, which a flag does not take, so the whole argument is reported as unknown.
  const Case cases[] = {
      {{"add", p, b}, "add takes PATCH OLD... NEW"},
      {{"add"}, "add takes PATCH OLD... NEW"},
      {{"add", "-j", "0", p, a, b}, "-j needs a number of jobs from 1 to 4096, not '0'"},
      {{"add", "-j4097", p, a, b}, "-j needs a number of jobs from 1 to 4096, not '4097'"},
      {{"add", "-jx", p, a, b}, "-j needs a number of jobs from 1 to 4096, not 'x'"},
      {{"add", "-j", "-3", p, a, b}, "-j needs a number of jobs from 1 to 4096, not '-3'"},
      {{"add", "--jobs=0", p, a, b}, "--jobs needs a number of jobs from 1 to 4096, not '0'"},
      {{"add", p, a, b, "-j"}, "-j needs a number of jobs"},
      {{"add", p, a, b, "--jobs"}, "--jobs needs a number of jobs"},
      {{"add", "--json=yes", p, a, b}, "unknown option '--json=yes' for add"},
      {{"add", "-x", p, a, b}, "unknown option '-x' for add"},
      {{"add", "--yes", p, a, b}, "unknown option '--yes' for add"},
      {{"remove", p}, "remove takes PATCH INDEX..."},
      {{"remove", p, "0"}, "INDEX must be an entry number from 1 up, not '0'"},
      {{"remove", p, "1x"}, "INDEX must be an entry number from 1 up, not '1x'"},
      {{"remove", p, "18446744073709551616"}, "INDEX must be an entry number from 1 up, not '18446744073709551616'"},
      {{"remove", p, "2", "1", "2"}, "entry 2 is named twice"},
      {{"remove", "-j", "2", p, "1"}, "unknown option '-j' for remove"},
      {{"list"}, "list takes one PATCH"},
      {{"list", p, a}, "list takes one PATCH"},
      {{"list", "-qq", p}, "unknown option '-qq' for list"},
      {{"verify"}, "verify takes PATCH [OLD...]"},
      {{"verify", "--quiet=1", p}, "unknown option '--quiet=1' for verify"},
      {{"check", "-k", "key"}, "check takes RELEASE [FOLDER]"},
      {{"prune"}, "prune takes one OUTDIR"},
      {{"prune", "--yes", "a", "b"}, "prune takes one OUTDIR"},
      {{"prune", "--key"}, "--key needs a value"},
      {{"help", "add", "list"}, "help takes at most one COMMAND"},
      {{"help", "--json"}, "unknown option '--json' for help"},
  };
  auto before = snapshot(dir_.path());
  for (const Case& c : cases) {
    // The cause, that command's usage lines and where its help is.
    RunResult run = tool(c.args);
    // args[0] has to be a key of kUsage, because at() throws for any other name. Cases without a
    // known command belong in the second table.
    EXPECT_EQ(run.err, "DrevixTool: " + c.cause + "\n" + kUsage.at(c.args[0]) + "Try 'DrevixTool " + c.args[0] +
                           " --help' for more information.\n")
        << c.cause;
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.status, 2) << c.cause;
  }
  // What names no command shows them all.
  const Case general[] = {
      {{}, "no command given"},
      {{"frobnicate", p}, "unknown command 'frobnicate'"},
      {{"help", "frobnicate"}, "unknown command 'frobnicate'"},
      {{"--version", p}, "--version takes nothing after it"},
  };
  std::string all;
  // The order in which the full usage shows the commands. It is written out because the map would
  // give them sorted by name.
  for (const char* command : {"add", "merge", "remove", "list", "verify", "release", "check", "prune"}) {
    std::string lines = kUsage.at(command);
    // "usage: " is 7 characters long. Every block after the first loses it and gets 7 spaces
    // instead, so the commands stand in one column.
    all += all.empty() ? lines : "       " + lines.substr(7);
  }
  // help is left out of the loop because its line here also names --help and --version, which its
  // own usage line does not.
  all += "       DrevixTool help [COMMAND] | --help | --version\n";
  for (const Case& c : general) {
    RunResult run = tool(c.args);
    EXPECT_EQ(run.err, "DrevixTool: " + c.cause + "\n" + all + "Try 'DrevixTool --help' for more information.\n")
        << c.cause;
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.status, 2) << c.cause;
  }
  // Compared once after both tables: no run refused for its usage may have created, changed or
  // removed a file.
  EXPECT_EQ(snapshot(dir_.path()), before);
}

// Every option that takes a value takes it as the next argument or after
// '=' (a short one joined to it), and "--" ends the options.
TEST_F(DrevixTool, OptionValuesEitherWayAndTheEndOfOptions) {
  // The third row gives the number of jobs twice, which is accepted with the later one counting,
  // whereas an option such as --cache is refused when it is given twice. Each row has a cache
  // folder of its own, so the test can tell that the --cache value was taken.
  const std::vector<std::vector<std::string>> spellings = {
      {"-j", "2", "--cache", dir_.file("cache1")},
      {"--jobs=2", "--cache=" + dir_.file("cache2")},
      {"--jobs", "2", "-j2", "--cache", dir_.file("cache3")},
  };
  std::vector<Bytes> made;
  for (size_t i = 0; i < spellings.size(); ++i) {
    std::string patch = dir_.file("spelled" + std::to_string(i));
    std::vector<std::string> args = {"add", "--quiet"};
    args.insert(args.end(), spellings[i].begin(), spellings[i].end());
    args.insert(args.end(), {patch, release(1), release(5)});
    RunResult run = tool(args);
    // Joining the two streams and comparing them with nothing checks at once that both are empty;
    // a failure then shows whatever was printed.
    EXPECT_EQ(run.out + run.err, "") << i;
    EXPECT_EQ(run.status, 0) << i;
    made.push_back(testing::readFile(patch));
    EXPECT_TRUE(std::filesystem::is_directory(dir_.file("cache" + std::to_string(i + 1)))) << i;
  }
  // The spelling of an option must not reach the result: the three patch files have to be the
  // same, byte for byte.
  EXPECT_EQ(made[1], made[0]);
  EXPECT_EQ(made[2], made[0]);

  // After "--", what begins with '-' is an operand.
  std::string weird = dir_.file("-weird.patch");
  // The bytes of spelled0 are already kept in `made`, so the file itself can be renamed.
  ASSERT_EQ(std::rename(dir_.file("spelled0").c_str(), weird.c_str()), 0);
  RunResult run = tool({"list", "-q", "--", weird});
  EXPECT_EQ(run.out + run.err, "");
  EXPECT_EQ(run.status, 0);
  // The path above begins with the directory, not with a dash. Running from inside the folder
  // makes the operand itself begin with one. With sh -c, the arguments after the script become $0
  // and $1: here the folder and the program.
  RunResult inFolder = testing::runProgram("/bin/sh", {"-c", "cd \"$0\" && exec \"$1\" list -- -weird.patch",
                                                       dir_.path(), kTool});
  EXPECT_EQ(inFolder.err, "");
  EXPECT_EQ(inFolder.status, 0);
  EXPECT_EQ(inFolder.out.rfind("1: " + hexOf(content(1)), 0), 0u) << inFolder.out;
  // --quiet after "--" is a file name, so the run fails to open it and, not being quiet, says so.
  run = tool({"list", "--", "--quiet"});
  EXPECT_EQ(run.err, "DrevixTool: cannot open --quiet: No such file or directory\n");
  EXPECT_EQ(run.status, 1);
}

TEST_F(DrevixTool, JsonRunsThatFailStillPrintOneDocument) {
  ASSERT_EQ(tool({"add", "-q", patch_, release(1), release(2), release(5)}).status, 0);
  Bytes damaged = testing::readFile(patch_);
  // Writes 3 over the entry count of a file that holds two entries. The entries themselves stay
  // whole, so this is damage that list and verify can report and still read past.
  encodePlain64(3, damaged.data() + kEntryCountOffset);
  testing::writeFile(dir_.file("damaged"), damaged);
  const std::string missing = dir_.file("missing");
  // Folders named like other failures' messages: the code is the failure's,
  // whatever the names of the files say.
  const std::string changed = dir_.file("y changed while z"), same = dir_.file("a has the same content as b");
  ASSERT_EQ(mkdir(changed.c_str(), 0700), 0);
  ASSERT_EQ(mkdir(same.c_str(), 0700), 0);
  struct Case {
    std::vector<std::string> args;
    int status;
    int code;
    std::string name;
  };
  // The rows share patch_, which holds entries for releases 1 and 2, and none of them may change
  // it; that is why entry 7 cannot be removed. `status` and `code` are separate things: a missing
  // key file ends with status 1 but the code for an invalid argument, and a usage error has that
  // code with status 2. In the last row parsing stops at --bogus before it reaches --json, yet the
  // JSON document must still be written.
  const Case cases[] = {
      {{"add", "--json", patch_, release(3), changed + "/missing"}, 1, 4, "new file unreadable"},
      {{"add", "--json", patch_, same + "/missing", release(5)}, 1, 3, "old file unreadable"},
      {{"list", "--json", missing}, 1, 5, "patch file unreadable"},
      {{"list", "--json", release(1)}, 1, 6, "patch file damaged"},
      {{"verify", "--json", patch_, missing}, 1, 3, "old file unreadable"},
      {{"add", "--json", patch_, release(5), release(5)}, 1, 9, "refused"},
      {{"add", "--json", patch_, release(3), missing}, 1, 4, "new file unreadable"},
      {{"merge", "--json", dir_.file("merged"), dir_.file("damaged")}, 1, 6, "patch file damaged"},
      {{"remove", "--json", patch_, "7"}, 1, 9, "refused"},
      {{"check", "--json", "-k", missing, dir_.path()}, 1, 11, "invalid argument"},
      {{"prune", "--json", dir_.path()}, 1, 11, "invalid argument"},
      // Usage errors too, wherever --json stands.
      {{"list", "--json"}, 2, 11, "invalid argument"},
      {{"verify", "--bogus", patch_, "--json"}, 2, 11, "invalid argument"},
  };
  for (const Case& c : cases) {
    RunResult run = tool(c.args);
    EXPECT_EQ(run.status, c.status) << c.args[0] << " " << run.err;
    testing::expectJsonFailure(run, c.code, c.name);
  }
  // Faults that a report tells are no failure of the run: the report is
  // the one document.
  RunResult run = tool({"list", "--json", dir_.file("damaged")});
  EXPECT_EQ(run.status, 1);
  // entryCount is the number the file claims, 3, although only two entries are listed. Without an
  // "error" member a reader can tell a report about damage from a run that failed.
  EXPECT_EQ(run.out.rfind("{\"entryCount\": 3, \"entries\": [", 0), 0u) << run.out;
  EXPECT_EQ(run.out.find("\"error\""), std::string::npos);
  run = tool({"verify", "--json", dir_.file("damaged")});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "{\"patch\": \"" + dir_.file("damaged") +
                         "\", \"entries\": 2, \"rebuilt\": 0, \"faults\": [\"file: entryCount is 3 but the file "
                         "holds 2 entries\"]}\n");
  // The faults are in the document on standard output, so they are not told again on standard
  // error.
  EXPECT_EQ(run.err, "");
}

TEST_F(DrevixTool, MultiVersionPatchFile) {
  RunResult run = tool({"add", patch_, release(1), release(2), release(3), release(5)});
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.status, 0);
  // add prints one line for each entry it made, numbered in the order of the OLD operands.
  EXPECT_EQ(run.out, line(1, 1) + line(2, 2) + line(3, 3));

  run = tool({"add", patch_, release(4), release(5)});
  // A later add goes behind the entries already there, so its only line carries the number 4 and
  // the first three are not printed again.
  EXPECT_EQ(run.out, line(4, 4));
  EXPECT_EQ(run.status, 0);

  run = tool({"list", patch_});
  EXPECT_EQ(run.out, line(1, 1) + line(2, 2) + line(3, 3) + line(4, 4));
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.status, 0);

  for (int i = 1; i <= 4; ++i) expectApplies(i);
  // Release 5 is what the entries lead to, so there is nothing to apply: DrevixApply says so and
  // ends with status 0.
  run = testing::runProgram(kApply, {release(5), dir_.file("applied"), patch_});
  EXPECT_EQ(run.err, kUpToDate);
  EXPECT_EQ(run.status, 0);

  // The old files are given in another order than the entries. Each is matched by its content, so
  // all four are still rebuilt.
  run = tool({"verify", patch_, release(4), release(2), release(1), release(3)});
  EXPECT_EQ(run.out, patch_ + ": 4 entries, 4 rebuilt, no faults\n");
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.status, 0);
}

// add and remove with --json: the entries they add or remove, as list
// --json shows them.
TEST_F(DrevixTool, EditsAsJson) {
  auto entriesOf = [this] {
    std::string listed = tool({"list", "--json", patch_}).out;
    // Cuts out the array from the first '[' to the last ']', both included. With the brackets at
    // positions 27 and 400 the length is 400 + 1 - 27 = 374.
    return listed.substr(listed.find('['), listed.rfind(']') + 1 - listed.find('['));
  };
  RunResult run = tool({"add", "--json", patch_, release(1), release(2), release(5)});
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "{\"patch\": \"" + patch_ + "\", \"entriesAdded\": " + entriesOf() + "}\n");
  std::string before = entriesOf();

  // --json and -q together: JSON wins, so the document is printed all the same.
  run = tool({"add", "--json", "-q", "--cache", dir_.file("cache"), patch_, release(3), release(5)});
  EXPECT_EQ(run.status, 0);
  std::string all = entriesOf();
  // The third entry alone, numbered and placed as in PATCH.
  std::string third =
      "[\n  " + all.substr(all.find("{\"index\": 3"), all.rfind('}') + 1 - all.find("{\"index\": 3")) + "\n]";
  // entriesFromCache is shown when --cache is given and is missing from the first add above. It is
  // 0 because the cache folder is used here for the first time.
  EXPECT_EQ(run.out, "{\"patch\": \"" + patch_ + "\", \"entriesAdded\": " + third + ", \"entriesFromCache\": 0}\n");

  run = tool({"remove", "--json", patch_, "3"});
  EXPECT_EQ(run.status, 0);
  // The removed entry is described as it stood before the removal, with its index 3, so the text
  // equals what add printed for it.
  EXPECT_EQ(run.out, "{\"patch\": \"" + patch_ + "\", \"entriesRemoved\": " + third + "}\n");
  // Adding an entry and removing it again must leave the listing exactly as it was, offsets
  // included.
  EXPECT_EQ(entriesOf(), before);
}

TEST_F(DrevixTool, ListAsJson) {
  // Release 3 is given before release 1, so it becomes entry 1; the listing follows the file, not
  // the age of the releases.
  ASSERT_EQ(tool({"add", "-q", patch_, release(3), release(1), release(5)}).status, 0);
  PatchIndex index;
  ASSERT_EQ(readPatchIndex(patch_, index).detail(), "");
  RunResult run = tool({"list", "--json", patch_});
  std::string first =
      "{\"entryCount\": 2, \"entries\": [\n  {\"index\": 1, \"offset\": 16, \"oldDigest\": \"" + hexOf(content(3)) +
      "\", \"oldSize\": " + std::to_string(content(3).size()) + ", \"newDigest\": \"" + hexOf(content(5)) +
      "\", \"newSize\": " + std::to_string(content(5).size()) + ", \"newTime\": \"2009-02-13T23:31:30Z\"";
  // The start of the document is spelled out by hand. The next check compares the whole with the
  // library's own formatter, which alone would not notice a change made to the formatter.
  EXPECT_EQ(run.out.substr(0, first.size()), first);
  EXPECT_EQ(run.out, formatIndexJson(index));
  EXPECT_EQ(run.status, 0);

  // A patch file without entries is valid, and its JSON still has an `entries` array, an empty
  // one.
  testing::writeFile(dir_.file("empty"), testing::patchFileOf({}));
  run = tool({"list", "--json", dir_.file("empty")});
  EXPECT_EQ(run.out, "{\"entryCount\": 0, \"entries\": []}\n");
  EXPECT_EQ(run.status, 0);
}

TEST_F(DrevixTool, JobsDoNotChangeTheResult) {
  // Given out of order on purpose, so that a result sorted by name or number would show up as
  // wrong.
  std::vector<std::string> olds = {release(4), release(1), release(3), release(2)};
  for (std::string jobs : {"1", "3", "16"}) {
    std::vector<std::string> args = {"add", "-q", "-j", jobs, dir_.file("p" + jobs)};
    args.insert(args.end(), olds.begin(), olds.end());
    args.push_back(release(5));
    RunResult run = tool(args);
    EXPECT_EQ(run.out + run.err, "");
    EXPECT_EQ(run.status, 0);
  }
  // The file made by one job is the measure. With 3 or 16 jobs the entries may be finished in any
  // order, yet they must be written in the order of the operands, or the files would differ.
  Bytes serial = testing::readFile(dir_.file("p1"));
  EXPECT_EQ(testing::readFile(dir_.file("p3")), serial);
  EXPECT_EQ(testing::readFile(dir_.file("p16")), serial);
  PatchIndex index;
  ASSERT_EQ(readPatchIndex(dir_.file("p1"), index).detail(), "");
  ASSERT_EQ(index.entries.size(), 4u);
  // The releases in the order of `olds`: entry 1 has to be made for release 4, entry 2 for release
  // 1, and so on.
  int order[] = {4, 1, 3, 2};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(index.entries[i].header.oldDigest, testing::digestOf(content(order[i])));
  }
}

TEST_F(DrevixTool, RemoveKeepsTheOthersInOrder) {
  ASSERT_EQ(tool({"add", "-q", patch_, release(1), release(2), release(3), release(4), release(5)}).status, 0);
  // Taken before the removal, since line() finds each entry in the patch file and would report a
  // failure for those that are gone.
  std::string lines[] = {line(1, 1), line(2, 2), line(3, 3), line(4, 4)};

  // Both numbers refer to the file as it is before the command. Were 4 or 2 counted again after
  // the other had been removed, a wrong entry could go.
  RunResult run = tool({"remove", patch_, "4", "2"});
  EXPECT_EQ(run.out, lines[1] + lines[3]);  // in file order, with their numbers before the removal
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.status, 0);
  // The numbers close up after the removal: release 3, which was entry 3, is now entry 2.
  EXPECT_EQ(tool({"list", patch_}).out, line(1, 1) + line(2, 3));

  expectApplies(1);
  expectApplies(3);
  run = testing::runProgram(kApply, {release(2), dir_.file("applied"), patch_});
  EXPECT_EQ(run.err, "DrevixApply: No patch exists for the old file.\n");
  EXPECT_EQ(run.status, 1);

  run = tool({"remove", "-q", patch_, "1", "2"});
  EXPECT_EQ(run.out + run.err, "");
  EXPECT_EQ(run.status, 0);
  // Removing the last entries does not delete the file. What remains is a patch file with no
  // entries, which list accepts and prints nothing for.
  EXPECT_EQ(testing::readFile(patch_), testing::patchFileOf({}));
  run = tool({"list", patch_});
  EXPECT_EQ(run.out + run.err, "");
  EXPECT_EQ(run.status, 0);
}

TEST_F(DrevixTool, RefusalsLeaveEveryFileAsItWas) {
  ASSERT_EQ(tool({"add", "-q", patch_, release(1), release(5)}).status, 0);
  testing::writeFile(dir_.file("copy of v2"), content(2));
  testing::writeFile(dir_.file("empty"), Bytes{});
  testing::writeFile(dir_.file("text"), "this is no patch file at all");
  // Nothing opens a FIFO and waits for a writer: each is refused at once.
  const std::string fifo = dir_.file("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  Bytes damaged = testing::readFile(patch_);
  // The count says 2 while the file holds one entry. Edits refuse such a file, and must not put
  // the count right by rewriting it.
  encodePlain64(2, damaged.data() + kEntryCountOffset);
  testing::writeFile(dir_.file("damaged"), damaged);
  const std::string p = patch_, missing = dir_.file("missing");
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // Several rows mix good and bad operands. In the second, release 2 alone could be added, but
  // release 1 already has an entry, so the whole command is refused and nothing is added. Files
  // count as the same by their content, which is why "copy of v2" is refused beside release 2 in
  // spite of its other name.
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
      {{"add", p, fifo, release(5)}, fifo + " is not a regular file"},
      {{"add", p, release(2), fifo}, fifo + " is not a regular file"},
      {{"add", fifo, release(2), release(5)}, fifo + " is not a regular file"},
      {{"remove", fifo, "1"}, fifo + " is not a regular file"},
      {{"list", fifo}, fifo + " is not a regular file"},
      {{"verify", fifo}, fifo + " is not a regular file"},
      {{"verify", p, fifo}, fifo + " is not a regular file"},
  };
  auto before = snapshot(dir_.path());
  for (const Case& c : cases) {
    RunResult run = tool(c.args);
    EXPECT_EQ(run.err, "DrevixTool: " + c.message + "\n") << c.message;
    EXPECT_EQ(run.out, "") << c.message;
    EXPECT_EQ(run.status, 1) << c.message;
    // Checked after each case so that a failure names the command that caused it. The snapshot
    // holds names as well as contents, so a side file left behind would be noticed too.
    EXPECT_EQ(snapshot(dir_.path()), before) << c.message;
  }
}

TEST_F(DrevixTool, AddCreatesTheFileOnlyWhereItCan) {
  std::string nowhere = dir_.file("no-such-folder/patch");
  RunResult run = tool({"add", nowhere, release(1), release(5)});
  // The message names the PATCH the user gave and not the temporary name beside it.
  EXPECT_EQ(run.err, "DrevixTool: cannot create a file beside " + nowhere + ": No such file or directory\n");
  EXPECT_EQ(run.status, 1);

  testing::writeFile(patch_, Bytes{});  // an empty file is made a patch file
  run = tool({"add", "-q", patch_, release(1), release(5)});
  EXPECT_EQ(run.status, 0);
  expectApplies(1);
}

// The names in a directory, sorted, each followed by ';'.
std::string namesIn(const std::string& dir) {
  std::vector<std::string> names;
  // Names that begin with a dot are included, so a leftover side file, whose name starts with
  // ".drevix-", shows up in the text.
  for (const auto& item : std::filesystem::directory_iterator(dir)) names.push_back(item.path().filename());
  // A directory is read in no promised order, so the names are sorted to make the text comparable.
  std::sort(names.begin(), names.end());
  std::string text;
  for (const std::string& name : names) text += name + ";";
  return text;
}

std::string textOf(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// The outcome of inPrivateTmpfs. When `available` is false the test should be skipped and the
// report ignored; otherwise the report is the body's text, or a message that says why the body
// could not be run.
struct PrivateRun {
  bool available = false;
  std::string report;
};

// Runs `body` in a child process with a private mount namespace in which
// `folder` (made here) is a tmpfs of `bytes` bytes of its own, and returns
// the text the body returns; not available without such a namespace.
PrivateRun inPrivateTmpfs(const std::string& folder, size_t bytes, const std::function<std::string()>& body) {
  PrivateRun run;
  // Reported as available, so that a folder that cannot be made fails the test's comparison and is
  // not mistaken for a system without namespaces.
  if (mkdir(folder.c_str(), 0755) != 0) return {true, "cannot make " + folder};
  // The report lies beside the folder, not in it. The tmpfs is seen only inside the private
  // namespace and may be full by the time the report is written.
  std::string report = folder + ".report";
  int rc = testing::inPrivateMounts([&] {
    // 10 marks a mount that failed. It becomes "the private run ended with 10" below, which no
    // expected report equals.
    if (!testing::mountTmpfs(folder, bytes)) return 10;
    // The body runs in a child process, where changes to variables do not reach the test, so its
    // text has to come back through a file.
    testing::writeFile(report, body());
    return 0;
  });
  // -1 alone means that no private namespace could be had; any other number is a real result.
  run.available = rc != -1;
  run.report = rc == 0 ? textOf(testing::readFile(report)) : "the private run ended with " + std::to_string(rc);
  return run;
}

// A file-size limit makes the write fail like any other: status 1 with a
// message, no side file, PATCH as it was (not a death by SIGXFSZ).
TEST_F(DrevixTool, FileSizeLimitIsAnOrdinaryWriteFailure) {
  if (access("/usr/bin/prlimit", X_OK) != 0) GTEST_SKIP() << "prlimit is not installed";
  std::string folder = dir_.file("small"), patch = folder + "/patch";
  PrivateRun run = inPrivateTmpfs(folder, 4 << 20, [&] {
    // The first entry is added without a limit, so that there is a PATCH whose bytes can be
    // compared after the failed run.
    if (tool({"add", "-q", patch, release(1), release(5)}).status != 0) return std::string("no first entry");
    Bytes before = testing::readFile(patch);
    // Files may grow to 200 bytes: the new file's first entry does not fit.
    RunResult limited =
        testing::runProgram("/usr/bin/prlimit", {"--fsize=200", kTool, "add", patch, release(2), release(5)});
    // Four fields joined by '|': exit status, message, names left in the folder, and whether PATCH
    // kept its bytes. One comparison in the parent then covers them all. The message ends with a
    // newline, which is why the expected text has "\n|".
    return std::to_string(limited.status) + "|" + limited.err + "|" + namesIn(folder) + "|" +
           (testing::readFile(patch) == before ? "intact" : "changed");
  });
  if (!run.available) GTEST_SKIP() << "needs root for a private mount namespace";
  EXPECT_EQ(run.report, "1|DrevixTool: cannot write " + patch + ": File too large\n|patch;|intact");
}

// SIGINT, SIGTERM and SIGHUP while the new file is written: the run ends by
// the signal, its side file is removed and PATCH stays as it was. strace
// sends the signal as the program flushes the side file, before the rename.
TEST_F(DrevixTool, SignalsRemoveTheSideFile) {
  const std::string strace = "/usr/bin/strace";
  if (access(strace.c_str(), X_OK) != 0) GTEST_SKIP() << "strace is not installed";
  // That strace is installed does not mean it may trace: a container can forbid it. A trial on
  // /bin/true settles that before the real runs.
  if (testing::runProgram(strace, {"-o", "/dev/null", "/bin/true"}).status != 0) {
    GTEST_SKIP() << "strace cannot trace programs here";
  }
  std::string folder = dir_.file("small"), patch = folder + "/patch";
  PrivateRun run = inPrivateTmpfs(folder, 4 << 20, [&] {
    if (tool({"add", "-q", patch, release(1), release(5)}).status != 0) return std::string("no first entry");
    Bytes before = testing::readFile(patch);
    std::string report;
    for (std::string signal : {"INT", "TERM", "HUP"}) {
      // -f follows threads and child processes, and when=1 sends the signal at the first fsync. At
      // that point the side file has been written but not yet put in PATCH's place, which is the
      // moment when cleaning up matters.
      RunResult run = testing::runProgram(strace, {"-f", "-o", "/dev/null", "-e", "trace=fsync", "-e",
                                                   "inject=fsync:signal=" + signal + ":when=1", kTool, "add", "-q",
                                                   patch, release(2), release(5)});
      // The three runs work on the same PATCH and are each compared with the same bytes, so a
      // change made by one signal would show in the lines after it too.
      report += signal + " " + std::to_string(run.status) + " " + namesIn(folder) + " " +
                (testing::readFile(patch) == before ? "intact" : "changed") + run.err + "\n";
    }
    return report;
  });
  if (!run.available) GTEST_SKIP() << "needs root for a private mount namespace";
  // A run ended by a signal shows as 128 plus the signal's number: 130 for SIGINT, 143 for SIGTERM
  // and 129 for SIGHUP. A program that caught the signal and left with status 1 would not match.
  EXPECT_EQ(run.report, "INT " + std::to_string(128 + SIGINT) + " patch; intact\n" + "TERM " +
                            std::to_string(128 + SIGTERM) + " patch; intact\n" + "HUP " +
                            std::to_string(128 + SIGHUP) + " patch; intact\n");
}

// A signal while the entries are built ends the run by that signal and
// leaves nothing beside PATCH, which stays as it was. strace sends it as
// the first entry built is put aside.
TEST_F(DrevixTool, SignalsWhileBuildingLeaveOnlyThePatchFile) {
  const std::string strace = "/usr/bin/strace";
  if (access(strace.c_str(), X_OK) != 0) GTEST_SKIP() << "strace is not installed";
  if (testing::runProgram(strace, {"-o", "/dev/null", "/bin/true"}).status != 0) {
    GTEST_SKIP() << "strace cannot trace programs here";
  }
  std::string folder = dir_.file("signalled"), patch = folder + "/patch";
  // An own folder with nothing but PATCH in it, so that namesIn shows any file the interrupted run
  // leaves.
  ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
  ASSERT_EQ(tool({"add", "-q", patch, release(1), release(5)}).status, 0);
  Bytes before = testing::readFile(patch);
  // Two old files are given, so when the first entry is put aside by pwrite64 the run still has
  // work to do. The signal therefore arrives before the new patch file is written.
  RunResult run = testing::runProgram(strace, {"-f", "-o", "/dev/null", "-e", "trace=pwrite64", "-e",
                                               "inject=pwrite64:signal=TERM:when=1", kTool, "add", "-q", patch,
                                               release(2), release(3), release(5)});
  EXPECT_EQ(run.status, 128 + SIGTERM) << run.err;
  EXPECT_EQ(namesIn(folder), "patch;");
  EXPECT_EQ(testing::readFile(patch), before);
}

// No room for the new file: the run fails, cleans up, and the old file stays.
TEST_F(DrevixTool, FullFileSystemLeavesThePatchFileIntact) {
  testing::TempDir dir("/var/tmp");
  std::string folder = dir.file("small");
  ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
  std::string patch = folder + "/patch", report = dir.file("report");
  // Random bytes that have nothing in common with release 5. An entry made from them has to carry
  // nearly all of the new file, about 121000 bytes, which makes the patch file big enough to fill
  // most of the small file system.
  Bytes unrelated = testing::randomBytes(100'000, 77);
  testing::writeFile(dir.file("unrelated"), unrelated);
  std::string newPath = release(5), oldPath = dir.file("unrelated");
  // Made elsewhere: a run also needs room for its entries beside PATCH.
  std::string made = dir.file("made");
  ASSERT_EQ(testing::runProgram(kTool, {"add", "-q", made, oldPath, newPath}).status, 0);
  Bytes before = testing::readFile(made);
  int rc = testing::inPrivateMounts([&] {
    // 160 KiB are 163840 bytes. The patch file of some 121000 bytes fits once, but an edit writes
    // a complete new file beside the old one, and for a second copy there is no room, however
    // small the added entry is.
    if (!testing::mountTmpfs(folder, 160 * 1024)) return 10;
    testing::writeFile(patch, before);
    RunResult second = testing::runProgram(kTool, {"add", "-q", patch, release(1), newPath});
    std::string left;
    for (const auto& item : std::filesystem::directory_iterator(folder)) left += item.path().filename().string() + ";";
    // Written outside the tmpfs, which is private to this child process and has no room left.
    testing::writeFile(report, std::to_string(second.status) + "|" + second.err + "|" + left + "|" +
                                   (testing::readFile(patch) == before ? "intact" : "changed"));
    return 0;
  });
  // Only a missing namespace skips the test; a mount that failed gives 10 and fails the check
  // after it.
  if (rc == -1) GTEST_SKIP() << "needs root for a private mount namespace";
  ASSERT_EQ(rc, 0);
  Bytes text = testing::readFile(report);
  EXPECT_EQ(std::string(text.begin(), text.end()),
            "1|DrevixTool: cannot write " + patch + ": No space left on device\n|patch;|intact");
}

TEST_F(DrevixTool, ListTellsDamageOnStandardError) {
  ASSERT_EQ(tool({"add", "-q", patch_, release(1), release(2), release(5)}).status, 0);
  // The expected lines are worked out while the patch file is still sound.
  std::string lines = line(1, 1) + line(2, 2);
  Bytes file = testing::readFile(patch_);
  encodePlain64(3, file.data() + kEntryCountOffset);
  testing::writeFile(patch_, file);
  RunResult run = tool({"list", patch_});
  // Damage does not suppress the listing: both entries are printed on standard output and the
  // fault goes to standard error, so that a reader of the list does not take it for an entry.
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
  // Without old files the entries are checked on their own. "0 rebuilt" is then no fault, and the
  // status is 0.
  RunResult run = tool({"verify", patch_});
  EXPECT_EQ(run.out, patch_ + ": 2 entries, 0 rebuilt, no faults\n");
  EXPECT_EQ(run.status, 0);

  Bytes countWrong = good;
  encodePlain64(1, countWrong.data() + kEntryCountOffset);
  testing::writeFile(patch_, countWrong);
  // Two faults of different kinds in one run: the count that is wrong, and release 3, for which
  // there is no entry. Release 1 is still rebuilt, so one fault does not end the checking.
  run = tool({"verify", patch_, release(1), release(3)});
  EXPECT_EQ(run.out, "file: entryCount is 1 but the file holds 2 entries\n" + release(3) +
                         ": no entry is made for this file\n" + patch_ + ": 2 entries, 1 rebuilt, 2 faults\n");
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.status, 1);
  // With -q the status is all that tells of the faults.
  run = tool({"verify", "-q", patch_, release(1)});
  EXPECT_EQ(run.out + run.err, "");
  EXPECT_EQ(run.status, 1);

  // A byte flipped in each stream of the second entry, in its first CRC
  // (after "BZh9" and a 6-byte marker): bzip2 ignores some bits of a small
  // stream, but never these.
  PatchIndex index;
  // The sound file is put back first, so that the offsets and lengths read from the index are the
  // true ones.
  testing::writeFile(patch_, good);
  ASSERT_EQ(readPatchIndex(patch_, index).detail(), "");
  const IndexedEntry& second = index.entries[1];
  const EntryHeader& h = second.header;
  struct Case {
    const char* stream;
    int64_t start, length;
  };
  const Case cases[] = {
      {"control", 0, h.controlLength},
      {"difference", h.controlLength, h.differenceLength},
      {"extra", h.controlLength + h.differenceLength, h.payloadLength - h.controlLength - h.differenceLength},
  };
  for (const Case& c : cases) {
    Bytes damaged = good;
    // The byte to be flipped is the stream's eleventh, at offset 10. A shorter stream would put
    // the flip into whatever follows it and blame the wrong stream.
    ASSERT_GT(c.length, 10);
    // The streams lie one after another behind the entry's header, so the position is the entry's
    // offset, plus the header, plus the start of the stream, plus 10. With a control stream of 200
    // bytes, the byte flipped in the difference stream is number 210 of the payload.
    damaged[second.offset + kEntryHeaderSize + static_cast<uint64_t>(c.start) + 10] ^= 0x08;
    testing::writeFile(patch_, damaged);
    run = tool({"verify", patch_, release(1), release(2)});
    // The fault must name both the entry and the stream, and must come first in the output.
    EXPECT_EQ(run.out.rfind(std::string("entry 2: ") + c.stream + " stream: ", 0), 0u) << run.out;
    // Entry 1 is untouched and still rebuilt; damage in one entry does not spoil the check of
    // another.
    EXPECT_NE(run.out.find(patch_ + ": 2 entries, 1 rebuilt, "), std::string::npos) << run.out;
    EXPECT_EQ(run.status, 1) << c.stream;
  }

  run = tool({"verify", dir_.file("missing")});
  EXPECT_EQ(run.err, "DrevixTool: cannot open " + dir_.file("missing") + ": No such file or directory\n");
  EXPECT_EQ(run.status, 1);
}

// add --codec: bzip2 makes the entries add always made, byte for byte;
// any other choice coded entries that list names the codecs of, verify
// finds sound, DrevixApply applies, and whose damage in any stream verify
// reports as it does a bzip2 stream's.
TEST_F(DrevixTool, AddWithCodecs) {
  ASSERT_EQ(tool({"add", "-q", patch_, release(1), release(2), release(5)}).status, 0);
  const Bytes plain = testing::readFile(patch_);
  const std::string coded = dir_.file("coded");
  RunResult run = tool({"add", "-q", "--codec", "bzip2", coded, release(1), release(2), release(5)});
  EXPECT_EQ(run.status, 0);
  // Naming bzip2 must give the very file that add makes when no codec is named.
  EXPECT_EQ(testing::readFile(coded), plain);

  struct Case {
    const char* codec;
    std::string codecs;  // as list shows the first entry's
  };
  const Case cases[] = {
      {"lzma2", "lzma2,lzma2,lzma2"}, {"zstd", "zstd,zstd,zstd"}, {"brotli", "brotli,brotli,brotli"},
      {"best", ""},                   {"zstd,brotli", ""},      {"bzip2,lzma2", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.codec);
    // Entries for releases 1 and 2 are there from the step before, and add would refuse to make
    // them again. Each codec therefore starts without a patch file.
    unlink(patch_.c_str());
    run = tool({"add", "--codec", c.codec, patch_, release(1), release(2), release(5)});
    ASSERT_EQ(run.status, 0) << run.err;
    PatchIndex index;
    ASSERT_EQ(readPatchIndex(patch_, index).detail(), "");
    ASSERT_EQ(index.entries.size(), 2u);
    const IndexedEntry& first = index.entries[0];
    EXPECT_TRUE(first.header.coded);
    std::string shown = run.out.substr(0, run.out.find('\n'));
    // ", codecs " is 9 characters long, so the rest of the line is the list of names, such as
    // "zstd,zstd,zstd".
    std::string listed = shown.substr(shown.find(", codecs ") + 9);
    // Where more than one codec is allowed, which of them a stream gets is not fixed here; the
    // loop below only checks that it is one of those allowed.
    if (!c.codecs.empty()) {
      EXPECT_EQ(listed, c.codecs);
    }
    CodecChoice allowed;
    ASSERT_EQ(parseCodecChoice(c.codec, allowed).detail(), "");
    std::stringstream names(listed);
    // Takes the names between the commas one by one. For the choice "zstd,brotli" a listing of
    // "brotli,zstd,zstd" passes, while lzma2 in any place fails.
    for (std::string name; std::getline(names, name, ',');) {
      StreamCodec codec;
      ASSERT_TRUE(codecNamed(name, codec)) << name;
      EXPECT_TRUE(allowed.allows(codec)) << name;
    }
    EXPECT_EQ(tool({"list", patch_}).out, run.out);
    EXPECT_EQ(tool({"verify", patch_, release(1), release(2)}).out, patch_ + ": 2 entries, 2 rebuilt, no faults\n");
    expectApplies(1);
    expectApplies(2);

    const Bytes good = testing::readFile(patch_);
    EntryLayout layout;
    ASSERT_EQ(entryLayout(first.header, first.descriptor.data(), layout).detail(), "");
    // The three streams follow each other without gaps: control at 0, difference after it, extra
    // after both. With 100 and 300 bytes for the first two they start at 0, 100 and 400.
    const uint64_t starts[] = {0, layout.control, layout.control + layout.difference};
    const uint64_t lengths[] = {layout.control, layout.difference, layout.extra};
    for (size_t stream = 0; stream < 3; ++stream) {
      Bytes damaged = good;
      // A coded entry has a codec descriptor between its header and its streams, which must be
      // skipped as well. Without it the damage would land too early.
      uint64_t at = first.offset + kEntryHeaderSize + kCodecDescriptorSize + starts[stream];
      // Changes every seventh byte of the stream's second half. In a stream of 100 bytes these are
      // 50, 57 and so on up to 99. The start of the stream stays whole, so the damage has to be
      // found while the data is decoded.
      for (uint64_t i = lengths[stream] / 2; i < lengths[stream]; i += 7) damaged[at + i] ^= 0x5A;
      testing::writeFile(patch_, damaged);
      run = tool({"verify", patch_, release(1), release(2)});
      EXPECT_EQ(run.out.rfind(std::string("entry 1: ") + kStreamNames[stream] + " stream: ", 0), 0u) << run.out;
      EXPECT_NE(run.out.find(patch_ + ": 2 entries, 1 rebuilt, "), std::string::npos) << run.out;
      EXPECT_EQ(run.status, 1);
      // DrevixApply must find the same damage and end with status 2, where a patch file that
      // merely lacks an entry gives 1.
      RunResult applied = testing::runProgram(kApply, {release(1), dir_.file("applied"), patch_});
      EXPECT_EQ(applied.err, "DrevixApply: Specified patch file is corrupt.\n");
      EXPECT_EQ(applied.status, 2);
    }
  }

  run = tool({"add", "--codec", "gzip", patch_, release(3), release(5)});
  EXPECT_EQ(run.status, 2);
  // Only the first line is compared, because the usage lines follow it.
  EXPECT_EQ(run.err.substr(0, run.err.find('\n')),
            "DrevixTool: unknown codec 'gzip' (choose from bzip2, lzma2, zstd, brotli, or best)");
  run = tool({"add", "--codec", "", patch_, release(3), release(5)});
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(run.err.substr(0, run.err.find('\n')), "DrevixTool: --codec needs a codec name, a list of them, or best");
}

// Runs the tool with standard error on a terminal, which is what makes it show progress. Standard
// output is still captured on its own, so both can be checked.
RunResult onTerminal(const std::vector<std::string>& args) {
  testing::RunOptions options;
  options.stderrOnTerminal = true;
  return testing::runProgram(kTool, args, options);
}

TEST_F(DrevixTool, ProgressLineOnlyOnATerminalAndNotWhenQuiet) {
  RunResult run = onTerminal({"add", dir_.file("p1"), release(1), release(2), release(5)});
  std::string seen = run.err;
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(seen.rfind("\rDrevixTool: building 2 entries: ", 0), 0u) << seen;
  // Finds the last time the line was drawn. The next carriage return ends it, so the distance
  // between the two, less one, is the width of the text on the screen.
  size_t lastText = seen.rfind("\rDrevixTool: building 2 entries: ");
  size_t shown = seen.find('\r', lastText + 1) - lastText - 1;
  std::string cleared = std::string(1, '\r').append(shown, ' ').append(1, '\r');
  EXPECT_EQ(seen.substr(seen.size() - shown - 2), cleared) << "the line is cleared";

  run = onTerminal({"add", "-q", dir_.file("p2"), release(1), release(2), release(5)});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "");
  // Showing progress must not influence the patch file.
  EXPECT_EQ(testing::readFile(dir_.file("p1")), testing::readFile(dir_.file("p2")));

  // Not a terminal: nothing but the list lines.
  run = tool({"add", dir_.file("p3"), release(1), release(2), release(5)});
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.status, 0);
}

TEST_F(DrevixTool, VerifyShowsItsProgressOnATerminalOnly) {
  ASSERT_EQ(tool({"add", "-q", patch_, release(1), release(2), release(5)}).status, 0);
  // The patch file and each old file twice, read to digest and to rebuild.
  uint64_t total = testing::readFile(patch_).size() + 2 * content(1).size();
  // Release 1 counts twice for 240000 bytes, and the patch file adds the rest. These bounds make
  // sure that the total begins with "24", as the text looked for below expects; if the test data
  // changes, they fail first and show why.
  ASSERT_GT(total, 240'000u);
  ASSERT_LT(total, 250'000u);
  RunResult run = onTerminal({"verify", patch_, release(1)});
  EXPECT_EQ(run.status, 0);
  // One old file was given for two entries, so one of them is rebuilt and the other only checked
  // on its own.
  EXPECT_EQ(run.out, patch_ + ": 2 entries, 1 rebuilt, no faults\n");
  EXPECT_EQ(testing::checkProgressLine(run.err, "DrevixTool: verifying " + patch_ + ": 0 B of 24"), "");
  EXPECT_NE(run.err.find(" kB (0%)"), std::string::npos) << run.err;
  // Both options silence the progress line even on a terminal.
  for (std::vector<std::string> args : {std::vector<std::string>{"verify", "-q", patch_, release(1)},
                                        {"verify", "--json", patch_, release(1)}}) {
    run = onTerminal(args);
    EXPECT_EQ(run.err, "") << args[1];
    EXPECT_EQ(run.status, 0);
  }
  run = tool({"verify", patch_, release(1)});
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.status, 0);
}

TEST_F(DrevixTool, EntriesAreAppliedExactlyByBspatch) {
  if (std::string(BSPATCH_PATH).empty()) GTEST_SKIP() << "bspatch is not installed";
  ASSERT_EQ(tool({"add", "-q", patch_, release(1), release(2), release(3), release(4), release(5)}).status, 0);
  PatchIndex index;
  ASSERT_EQ(readPatchIndex(patch_, index).detail(), "");
  Bytes file = testing::readFile(patch_);
  ASSERT_EQ(index.entries.size(), 4u);
  // Turns each entry into a patch file for bspatch by putting another header before the same
  // payload. That works because entries made without --codec hold the three bzip2 streams in the
  // order that bsdiff uses.
  for (int i = 1; i <= 4; ++i) {
    const IndexedEntry& entry = index.entries[static_cast<size_t>(i - 1)];
    // The 32-byte BSDIFF40 header: magic, control length, difference length, new size.
    Bytes patch = testing::bytesOf("BSDIFF40");
    // resize keeps the 8 bytes of the magic and fills the other 24 with zeros; the three numbers
    // then go to bytes 8, 16 and 24.
    patch.resize(32);
    encodeSignMagnitude64(entry.header.controlLength, patch.data() + 8);
    encodeSignMagnitude64(entry.header.differenceLength, patch.data() + 16);
    encodeSignMagnitude64(entry.header.newSize, patch.data() + 24);
    // The payload begins right after the entry's header; a plain entry has no codec descriptor in
    // between.
    auto payload = file.begin() + static_cast<std::ptrdiff_t>(entry.offset + kEntryHeaderSize);
    patch.insert(patch.end(), payload, payload + entry.header.payloadLength);
    testing::writeFile(dir_.file("bsdiff"), patch);
    RunResult run = testing::runProgram(BSPATCH_PATH, {release(i), dir_.file("out"), dir_.file("bsdiff")});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(testing::readFile(dir_.file("out")), content(5)) << "release " << i;
  }
}

// Adds and removes started at once on one patch file take turns, each on
// the file as the one before left it: nothing added is lost, nothing
// removed comes back.
TEST_F(DrevixTool, ConcurrentEditsLoseNothing) {
  // As many removes as there are entries in front, and eight adds. So that entry 1 is one of the
  // front entries at every remove, kFront must not be smaller than the number of removes.
  constexpr size_t kFront = 4, kAdds = 8;
  Bytes newContent = testing::randomBytes(6000, 99);
  testing::writeFile(dir_.file("new"), newContent);
  std::vector<std::string> olds;
  std::map<std::string, size_t> byDigest;  // hex digest -> which old file
  for (size_t i = 0; i < kFront + kAdds; ++i) {
    Bytes old = newContent;
    // Each old file has another byte flipped and another length: file 3 differs at byte 300 and is
    // 5003 bytes long. All twelve contents, and so their digests, are different, which lets a
    // digest stand for its file.
    old[100 * i] ^= 0x5a;
    old.resize(5000 + i);
    olds.push_back(dir_.file("old" + std::to_string(i)));
    testing::writeFile(olds.back(), old);
    byDigest[hexOf(old)] = i;
  }
  std::vector<std::string> front = {"add", "-q", patch_};
  front.insert(front.end(), olds.begin(), olds.begin() + kFront);
  front.push_back(dir_.file("new"));
  ASSERT_EQ(tool(front).status, 0);

  // Each remove takes entry 1, one of the first entries while any is left;
  // the adds go behind them.
  std::vector<std::future<RunResult>> adds, removes;
  for (size_t i = 0; i < kAdds; ++i) {
    std::vector<std::string> add = {"add", patch_, olds[kFront + i], dir_.file("new")};
    // launch::async starts the command at once in its own thread; otherwise it could be put off
    // until get() and the edits would run one after another. The arguments are captured by copy
    // because `add` ends with this pass of the loop.
    adds.push_back(std::async(std::launch::async, [add] { return tool(add); }));
    if (i < kFront) removes.push_back(std::async(std::launch::async, [this] { return tool({"remove", patch_, "1"}); }));
  }
  // Which old file a list line names.
  auto oldOf = [&](const std::string& line) -> size_t {
    // A list line reads "1: " and then the old digest, whose 16 bytes are 32 hex digits. A line
    // that names no known file gives SIZE_MAX, which is in neither expected set.
    size_t at = line.find(": ");
    auto it = at == std::string::npos ? byDigest.end() : byDigest.find(line.substr(at + 2, 32));
    return it == byDigest.end() ? SIZE_MAX : it->second;
  };
  std::set<size_t> added, removed;
  for (auto& future : adds) {
    RunResult run = future.get();
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.status, 0);
    added.insert(oldOf(run.out));
  }
  for (auto& future : removes) {
    RunResult run = future.get();
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.status, 0);
    // Every remove sees the file as the one before left it, so each takes the entry that is first
    // at that time and prints the number 1.
    EXPECT_EQ(run.out.rfind("1: ", 0), 0u) << run.out;
    removed.insert(oldOf(run.out));
  }
  std::set<size_t> expectAdded, expectRemoved;
  for (size_t i = 0; i < kFront; ++i) expectRemoved.insert(i);
  for (size_t i = kFront; i < kFront + kAdds; ++i) expectAdded.insert(i);
  // The sets are compared because the order in which the edits get their turn is not fixed. Two
  // removes that took the same entry would leave the set one short.
  EXPECT_EQ(added, expectAdded);
  EXPECT_EQ(removed, expectRemoved);

  PatchIndex index;
  ASSERT_EQ(readPatchIndex(patch_, index).detail(), "");
  std::set<size_t> inFile;
  for (const IndexedEntry& entry : index.entries) inFile.insert(byDigest[toHex(entry.header.oldDigest)]);
  // The number of entries is checked as well, since the set would hide an entry that was written
  // twice.
  EXPECT_EQ(index.entries.size(), kAdds);
  EXPECT_EQ(inFile, expectAdded);
  std::vector<std::string> verify = {"verify", patch_};
  verify.insert(verify.end(), olds.begin() + kFront, olds.end());
  RunResult run = tool(verify);
  EXPECT_EQ(run.out, patch_ + ": 8 entries, 8 rebuilt, no faults\n");
  EXPECT_EQ(run.status, 0);

  // Adds that all find the patch file missing: one creates it, the others
  // find it made and add to it.
  std::string fresh = dir_.file("fresh");
  // The futures have given up their results and cannot be asked again, so the vector is emptied
  // before it is filled anew.
  adds.clear();
  for (size_t i = 0; i < kAdds; ++i) {
    std::vector<std::string> add = {"add", "-q", fresh, olds[i], dir_.file("new")};
    adds.push_back(std::async(std::launch::async, [add] { return tool(add); }));
  }
  for (auto& future : adds) EXPECT_EQ(future.get().status, 0);
  verify = {"verify", fresh};
  verify.insert(verify.end(), olds.begin(), olds.begin() + kAdds);
  run = tool(verify);
  EXPECT_EQ(run.out, fresh + ": 8 entries, 8 rebuilt, no faults\n");
  EXPECT_EQ(run.status, 0);
  // Neither round of edits may leave a side file behind.
  EXPECT_EQ(namesIn(dir_.path()).find(".drevix-"), std::string::npos);
}

// An edit that finds another one under way waits for it, says so once on a
// terminal, and then works on the file the other left: what that added
// stays, and the refusals are checked against it.
TEST_F(DrevixTool, AnEditWaitsItsTurnAndSaysSoOnATerminal) {
  ASSERT_EQ(tool({"add", "-q", patch_, release(1), release(5)}).status, 0);
  const Bytes first = testing::readFile(patch_);
  // The terminal turns the newline into "\r\n", so the expected text has both characters.
  const std::string notice = "DrevixTool: waiting for another edit of " + patch_ + " to finish\r\n";
  struct Case {
    int othersRelease;  // the entry that the other edit adds
    int status;
    std::string errTail;  // after the notice
    std::vector<int> releases;  // of the entries left, in order
  };
  // In the first case the other edit adds release 3, so the waiting add of release 2 becomes entry
  // 3 and the order is 1, 3, 2. In the second the other edit adds release 2 itself, and the
  // waiting run must then refuse it, although it was not in the file when the run started.
  const Case cases[] = {
      {3, 0, "", {1, 3, 2}},
      {2, 1, "DrevixTool: entry 2 of the patch file is already made for " + release(2) + "\r\n", {1, 2}},
  };
  for (const Case& c : cases) {
    // Each case begins with the file that holds only the entry for release 1.
    testing::writeFile(patch_, first);
    std::string other = dir_.file("other");
    testing::writeFile(other, first);
    ASSERT_EQ(tool({"add", "-q", other, release(c.othersRelease), release(5)}).status, 0);
    Bytes othersFile = testing::readFile(other);

    // Hold PATCH's lock as the other edit would, and end that edit the way
    // it ends: its new file renamed over PATCH, then the lock let go.
    int lock = open(patch_.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_EQ(flock(lock, LOCK_EX), 0);
    testing::RunOptions options;
    options.stderrOnTerminal = true;
    options.onOutput = [&](const RunResult& soFar) {
      // Output arrives in pieces, so nothing happens until the whole notice has been seen. With
      // lock at -1 the swap has been made, and later output must not repeat it.
      if (lock < 0 || soFar.err.find(notice) == std::string::npos) return;
      // The rename has to come before the lock is let go. The other way round, the waiting run
      // could get the lock and read the old file before the new one is in place.
      ASSERT_EQ(rename(other.c_str(), patch_.c_str()), 0);
      close(lock);
      lock = -1;
    };
    RunResult run = testing::runProgram(kTool, {"add", patch_, release(2), release(5)}, options);
    // Still held only if the notice never came; the lock is released here so that it does not
    // outlive the case.
    if (lock >= 0) close(lock);
    size_t at = run.err.find(notice);
    ASSERT_NE(at, std::string::npos) << run.err;
    EXPECT_EQ(run.err.substr(at + notice.size()), c.errTail);
    EXPECT_EQ(run.status, c.status);
    std::string lines;
    for (size_t i = 0; i < c.releases.size(); ++i) lines += line(i + 1, c.releases[i]);
    EXPECT_EQ(tool({"list", patch_}).out, lines);
    // The run that succeeds prints its own entry only, under the number it got behind the other
    // edit's.
    EXPECT_EQ(run.out, c.status == 0 ? line(3, 2) : "");
    if (c.status != 0) {
      // The refusal leaves exactly the bytes the other edit put there.
      EXPECT_EQ(testing::readFile(patch_), othersFile);
    }
  }
}

TEST_F(DrevixTool, EditsKeepTheOwnerGroupAndMode) {
  // Only root may give a file to another user.
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give the patch file to another user";
  const passwd* nobody = getpwnam("nobody");
  if (nobody == nullptr) GTEST_SKIP() << "there is no user nobody";
  ASSERT_EQ(tool({"add", "-q", patch_, release(1), release(5)}).status, 0);
  ASSERT_EQ(chown(patch_.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
  ASSERT_EQ(chmod(patch_.c_str(), 0640), 0);
  // Each edit puts a new file in PATCH's place. Run by root, that file would belong to root if the
  // owner, group and mode were not carried over.
  for (std::vector<std::string> args : {std::vector<std::string>{"add", "-q", patch_, release(2), release(5)},
                                        {"remove", "-q", patch_, "1"}}) {
    RunResult run = tool(args);
    EXPECT_EQ(run.out + run.err, "");
    EXPECT_EQ(run.status, 0);
    struct stat status;
    ASSERT_EQ(stat(patch_.c_str(), &status), 0);
    EXPECT_EQ(status.st_uid, nobody->pw_uid) << args[0];
    EXPECT_EQ(status.st_gid, nobody->pw_gid) << args[0];
    // 07777 drops the bits for the file type and keeps the permissions with the set-id and sticky
    // bits.
    EXPECT_EQ(status.st_mode & 07777, 0640u) << args[0];
  }
  // The add made release 2 entry 2, and removing entry 1 moved it to the front.
  EXPECT_EQ(tool({"list", patch_}).out, line(1, 2));
}

// PATCH given as a symbolic link: the link stays as it is and the file it
// leads to is replaced, or created when the link dangles.
TEST_F(DrevixTool, ALinkStaysAndTheFileItLeadsToIsReplaced) {
  std::string real = dir_.file("real"), links = dir_.file("links");
  ASSERT_EQ(mkdir(real.c_str(), 0755), 0);
  ASSERT_EQ(mkdir(links.c_str(), 0755), 0);
  const std::map<std::string, std::string> linkTexts = {
      {"p", "../real/p"}, {"chain", "p"}, {"dangling", "../real/new"}, {"lost", "../nowhere/p"}};
  // The texts are relative to the folder `links`. "chain" leads to "p" and from there to real/p,
  // so two links must be followed, and "lost" leads into a folder that does not exist.
  for (const auto& [name, text] : linkTexts) ASSERT_EQ(symlink(text.c_str(), (links + "/" + name).c_str()), 0);

  struct Step {
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  // The steps build on each other. The first makes real/p with release 1, the second adds release
  // 2 to the same file by way of "chain", and the third removes entry 1, so that release 2 is left
  // as entry 1.
  const Step steps[] = {
      {{"add", "-q", links + "/p", release(1), release(5)}, 0, ""},  // dangling at first: real/p is made
      {{"add", "-q", links + "/chain", release(2), release(5)}, 0, ""},
      {{"remove", "-q", links + "/p", "1"}, 0, ""},
      {{"add", "-q", links + "/dangling", release(3), release(5)}, 0, ""},
      {{"add", "-q", links + "/lost", release(4), release(5)},
       1,
       "DrevixTool: cannot create a file beside " + links + "/lost: No such file or directory\n"},
  };
  for (const Step& step : steps) {
    RunResult run = tool(step.args);
    EXPECT_EQ(run.err, step.err) << step.args[2];
    EXPECT_EQ(run.status, step.status) << step.args[2];
  }
  for (const auto& [name, text] : linkTexts) {
    std::error_code error;
    // Were a link replaced by a regular file, reading it would fail; the error_code form then
    // gives an empty path, and the comparison reports it without an exception.
    EXPECT_EQ(std::filesystem::read_symlink(links + "/" + name, error).string(), text) << name;
  }
  // Only the four links may stand here: a side file must not be left in the folder of the link
  // either.
  EXPECT_EQ(namesIn(links), "chain;dangling;lost;p;");
  EXPECT_EQ(namesIn(real), "new;p;");
  std::string patch = patch_;
  // line() reads the file that patch_ names, so it is pointed at the link's target for a while and
  // set back at the end.
  patch_ = real + "/p";
  EXPECT_EQ(tool({"list", patch_}).out, line(1, 2));
  patch_ = real + "/new";
  EXPECT_EQ(tool({"list", patch_}).out, line(1, 3));
  patch_ = patch;
}

// A PATCH whose path is as long as the system takes, so that no longer name
// beside it could be given as a path, and one whose name is as long as a
// file system takes: the side file is made relative to the directory, under
// a shortened name where need be.
TEST_F(DrevixTool, LongPathsAndNames) {
  std::string deep = dir_.path();
  // Adds folders of 201 characters, slash included, until one last name can fill up the path. With
  // a PATH_MAX of 4096 and a NAME_MAX of 255, the loop ends with 3839 to 4039 characters, which
  // leaves 55 to 255 for the name.
  while (deep.size() + 1 + NAME_MAX < PATH_MAX - 1) {
    deep += "/" + std::string(200, 'd');
    ASSERT_EQ(mkdir(deep.c_str(), 0755), 0);
  }
  const std::string longPath = deep + "/" + std::string(PATH_MAX - 2 - deep.size(), 'p');
  // PATH_MAX counts the closing null character, so the longest usable path has one character less.
  ASSERT_EQ(longPath.size(), size_t{PATH_MAX} - 1);
  // The other limit: the name alone takes all that a file system allows, so nothing can be
  // appended to it to name a side file.
  const std::string longName = dir_.file(std::string(NAME_MAX, 'n'));
  for (const std::string& path : {longPath, longName}) {
    patch_ = path;
    for (std::vector<std::string> args : {std::vector<std::string>{"add", "-q", path, release(1), release(5)},
                                          {"add", "-q", path, release(2), release(5)},
                                          {"remove", "-q", path, "1"}}) {
      RunResult run = tool(args);
      EXPECT_EQ(run.err, "") << path.size();
      EXPECT_EQ(run.status, 0) << path.size();
    }
    EXPECT_EQ(tool({"list", path}).out, line(1, 2)) << path.size();
    // The folder is the path up to its last slash. No side file may be left in it, under a
    // shortened name or otherwise.
    EXPECT_EQ(namesIn(path.substr(0, path.rfind('/'))).find(".drevix-"), std::string::npos) << path.size();
  }
}

// A result that cannot be written to standard output is a failure.
TEST_F(DrevixTool, UnwritableOutputFails) {
  if (!testing::fileExists("/dev/full")) GTEST_SKIP() << "there is no /dev/full";
  ASSERT_EQ(tool({"add", "-q", patch_, release(1), release(5)}).status, 0);
  testing::RunOptions options;
  // /dev/full can be opened, but each write to it fails for want of space, so the failure comes
  // only when the result is written out.
  options.stdoutPath = "/dev/full";
  const std::string message = "DrevixTool: cannot write to standard output: No space left on device\n";
  // The order matters for the last two. The add fails only in printing and its entry stays in the
  // file, so the remove after it finds an entry 2; otherwise its message would be that there is
  // none.
  for (std::vector<std::string> args :
       {std::vector<std::string>{"--help"}, {"--version"}, {"list", patch_}, {"list", "--json", patch_},
        {"verify", patch_}, {"add", patch_, release(2), release(5)}, {"remove", patch_, "2"}}) {
    RunResult run = testing::runProgram(kTool, args, options);
    EXPECT_EQ(run.err, message) << args[0];
    EXPECT_EQ(run.status, 1) << args[0];
  }
  // Quiet runs print nothing, so nothing can fail.
  RunResult run = testing::runProgram(kTool, {"verify", "-q", patch_}, options);
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.status, 0);
}

TEST_F(DrevixTool, ListIntoAFullFileSystemFails) {
  ASSERT_EQ(tool({"add", "-q", patch_, release(1), release(2), release(3), release(4), release(5)}).status, 0);
  std::string folder = dir_.file("small"), out = folder + "/out";
  PrivateRun run = inPrivateTmpfs(folder, 64 * 1024, [&] {
    // Fill the file system, leaving no room for the listing.
    testing::writeFile(out, Bytes{});
    int fd = open((folder + "/filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    Bytes block(4096, 'x');
    // Writes blocks until one fails, which is when the file system is full. The output file was
    // created before that, so the run below can open it and then fails in writing.
    while (write(fd, block.data(), block.size()) > 0) {
    }
    close(fd);
    testing::RunOptions options;
    options.stdoutPath = out;
    RunResult listed = testing::runProgram(kTool, {"list", "--json", patch_}, options);
    return std::to_string(listed.status) + "|" + listed.err;
  });
  if (!run.available) GTEST_SKIP() << "needs root for a private mount namespace";
  EXPECT_EQ(run.report, "1|DrevixTool: cannot write to standard output: No space left on device\n");
}

// Memory running out anywhere, on the worker threads too, ends the run with
// status 1 and one message, never with an escaped exception: at a range of
// address-space limits, each run either succeeds or fails that way.
TEST_F(DrevixTool, RunningOutOfMemoryIsAnOrdinaryFailure) {
  if (testing::kUnderAddressSanitizer) GTEST_SKIP() << "the address sanitizer needs more address space than any limit here leaves";
  if (access("/usr/bin/prlimit", X_OK) != 0) GTEST_SKIP() << "prlimit is not installed";
  // Files of 4 MB that differ in one byte make an entry that is small but needs much memory to
  // build, so some of the limits below are too tight.
  Bytes newContent = testing::randomBytes(4'000'000, 7), oldContent = newContent;
  oldContent[100] ^= 1;
  testing::writeFile(dir_.file("new"), newContent);
  testing::writeFile(dir_.file("old"), oldContent);
  const std::string memory = "DrevixTool: not enough memory";
  // The messages allowed. Which one appears depends on the limit and on which allocation fails
  // first, so any of the four will do.
  const std::set<std::string> told = {memory + "\n", memory + " to build the entry for " + dir_.file("old") + "\n",
                                      memory + " to read " + dir_.file("old") + "\n",
                                      memory + " to read " + dir_.file("new") + "\n"};
  int failures = 0;
  // Fifteen limits from 12 to 40 MiB, so that memory runs out at different points of the run.
  // Shifted by 20, 12 becomes 12582912 bytes.
  for (int megabytes = 12; megabytes <= 40; megabytes += 2) {
    // (append: GCC 12 warns wrongly about "text" + std::to_string here)
    std::string patch = dir_.file(std::string("p").append(std::to_string(megabytes)));
    std::string limit = std::string("--as=").append(std::to_string(megabytes << 20));
    RunResult run = testing::runProgram(
        "/usr/bin/prlimit", {limit, kTool, "add", "-q", "-j", "2", patch, dir_.file("old"), dir_.file("new")});
    if (run.status == 0) {
      // A run that says it succeeded must have made a sound patch file; this check runs without a
      // limit.
      EXPECT_EQ(tool({"verify", "-q", patch, dir_.file("old")}).status, 0) << megabytes;
      continue;
    }
    ++failures;
    EXPECT_EQ(run.status, 1) << megabytes << " MiB: " << run.err;
    // Told as a lack of memory, whichever allocation failed.
    EXPECT_EQ(told.count(run.err), 1u) << megabytes << " MiB: " << run.err;
    // A failed run must not leave a PATCH where there was none.
    EXPECT_FALSE(testing::fileExists(patch)) << megabytes;
  }
  // If every limit sufficed, no failure would have been tested at all.
  EXPECT_GT(failures, 0) << "no limit was tight enough";
  EXPECT_EQ(namesIn(dir_.path()).find(".drevix-"), std::string::npos);
}

// The smallest address-space limit, in steps of 2 MiB, under which the
// program succeeds with `args`; 0 when none up to 256 MiB does.
int smallestLimit(const std::vector<std::string>& args, const std::string& patch) {
  for (int megabytes = 4; megabytes <= 256; megabytes += 2) {
    // A file left by an earlier try or test step would make add refuse its entry, so each try
    // starts without one. The try that succeeds leaves its file in place, and the merge case uses
    // it as a source.
    unlink(patch.c_str());
    std::vector<std::string> limited = {std::string("--as=").append(std::to_string(megabytes << 20)), kTool};
    limited.insert(limited.end(), args.begin(), args.end());
    if (testing::runProgram("/usr/bin/prlimit", limited).status == 0) return megabytes;
  }
  return 0;
}

// Entries wait on the disk until PATCH is written, not in memory: making
// many entries needs no more memory than making one of them.
TEST_F(DrevixTool, MemoryDoesNotGrowWithTheNumberOfEntries) {
  if (testing::kUnderAddressSanitizer) GTEST_SKIP() << "an address-space limit cannot be set under AddressSanitizer";
  if (access("/usr/bin/prlimit", X_OK) != 0) GTEST_SKIP() << "prlimit is not installed";
  // Each old file is unrelated to the new one, so each entry is as large
  // as the new file: 16 MiB of entries in all.
  constexpr int kEntries = 16;
  std::string newPath = dir_.file("new");
  testing::writeFile(newPath, testing::randomBytes(1 << 20, 40));
  for (const char* folder : {"olds", "news", "old1", "new1"}) ASSERT_EQ(mkdir(dir_.file(folder).c_str(), 0755), 0);
  std::vector<std::string> olds;
  for (int i = 0; i < kEntries; ++i) {
    std::string name = "f" + std::to_string(i);
    olds.push_back(dir_.file("old-" + name));
    testing::writeFile(olds.back(), testing::randomBytes(4096, 41 + static_cast<uint64_t>(i)));
    // Hard links give the two folders the same files without copies. The names f0 to f15 are the
    // same in both, so each old file has a new one to go with it, and every new one is the same 1
    // MiB file.
    ASSERT_EQ(link(olds.back().c_str(), dir_.file("olds/" + name).c_str()), 0);
    ASSERT_EQ(link(newPath.c_str(), dir_.file("news/" + name).c_str()), 0);
  }
  // The small pair of folders holds only f0, for the run that makes a single entry.
  ASSERT_EQ(link(olds[0].c_str(), dir_.file("old1/f0").c_str()), 0);
  ASSERT_EQ(link(newPath.c_str(), dir_.file("new1/f0").c_str()), 0);
  // One job, so that the memory needed does not depend on how many entries are built at the same
  // time.
  std::vector<std::string> addAll = {"add", "-q", "-j", "1", dir_.file("add-all")};
  addAll.insert(addAll.end(), olds.begin(), olds.end());
  addAll.push_back(newPath);

  struct Case {
    const char* name;
    std::vector<std::string> one;  // making one entry, into "<name>-one"
    std::vector<std::string> all;  // making all of them, into "<name>-all"
  };
  // The order counts: the merge case reads add-one and add-all, which the add case has left
  // behind.
  const Case cases[] = {
      {"add", {"add", "-q", "-j", "1", dir_.file("add-one"), olds[0], newPath}, addAll},
      {"tree",
       {"add", "-q", "-j", "1", "--tree", dir_.file("tree-one"), dir_.file("old1"), dir_.file("new1")},
       {"add", "-q", "-j", "1", "--tree", dir_.file("tree-all"), dir_.file("olds"), dir_.file("news")}},
      // From what the add case made.
      {"merge",
       {"merge", "-q", dir_.file("merge-one"), dir_.file("add-one")},
       {"merge", "-q", dir_.file("merge-all"), dir_.file("add-all")}},
  };
  for (const Case& c : cases) {
    std::string one = dir_.file(std::string(c.name) + "-one"), all = dir_.file(std::string(c.name) + "-all");
    int limit = smallestLimit(c.one, one);
    // 0 means that not even one entry could be made under 256 MiB, and there would be no limit to
    // compare with.
    ASSERT_GT(limit, 0) << c.name;
    // A margin for what differs between the runs other than the entries.
    std::vector<std::string> limited = {std::string("--as=").append(std::to_string((limit + 4) << 20)), kTool};
    // The run that makes all the entries gets 4 MiB more than one entry needed. Fifteen further
    // entries of about 1 MiB each would not fit in that margin if they were kept in memory.
    limited.insert(limited.end(), c.all.begin(), c.all.end());
    RunResult run = testing::runProgram("/usr/bin/prlimit", limited);
    EXPECT_EQ(run.err, "") << c.name << " under " << limit + 4 << " MiB";
    ASSERT_EQ(run.status, 0) << c.name;
    PatchIndex index;
    ASSERT_EQ(readPatchIndex(all, index).detail(), "") << c.name;
    // All sixteen entries must be in the file; a run that made fewer would prove nothing about
    // memory.
    EXPECT_EQ(index.entries.size(), size_t{kEntries}) << c.name;
  }
}

}  // namespace
}  // namespace drevix
