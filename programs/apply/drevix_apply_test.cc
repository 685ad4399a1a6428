// Black-box tests of the DrevixApply program: exact standard error bytes,
// nothing on standard output, exit statuses, and what is left on disk.
#include <bzlib.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <sys/resource.h>
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <sstream>
#include <tuple>
#include <utility>
#include <map>

#include "programs/apply/drevix_apply.h"
#include "authoring/patchfile/bsdiff_container.h"
#include "format/codec_descriptor.h"
#include "format/format.h"
#include "testing/patch_fixtures.h"
#include "testing/test_util.h"

namespace drevix {
namespace {

using testing::Bytes;
using testing::RunResult;

const std::string kProgram = DREVIX_APPLY_PATH;

std::string usageText() {
  return std::string("DrevixApply, a tool to apply Drevix binary patches\n\nVersion 1.1, using bzip2 library version ") +
         BZ2_bzlibVersion() +
         ".\n\n   usage: DrevixApply [-hq] oldfile newfile patchfile\n\n"
         "   -h -H      print this message\n"
         "   -q -Q      suppress all messages for quiet operation\n\n"
         "If newfile exists, it will be overwritten.\n"
         "Patches for use by this program must be created using DrevixTool.\n\n";
}

const std::string kSuccess = "Patch applied successfully.\n";
const std::string kMissing = "DrevixApply: One or more file names is missing.\n";
const std::string kCheckError = "DrevixApply: An error occurred in checking the patch file.\n";
const std::string kNoPatch = "DrevixApply: No patch exists for the old file.\n";
const std::string kUpToDate = "DrevixApply: The old file seems to already be up to date.\n";
const std::string kCorrupt = "DrevixApply: Specified patch file is corrupt.\n";
const std::string kReadPatch = "DrevixApply: Error in reading patch file.\n";
const std::string kReadOld = "DrevixApply: Error in reading old file.\n";
const std::string kNoMemory = "DrevixApply: Unable to allocate memory buffers.\n";
const std::string kWriteNew = "DrevixApply: Error in writing out new file.\n";

class DrevixApply : public ::testing::Test {
 protected:
  void SetUp() override {
    oldContent_ = testing::randomBytes(70000, 11);
    newContent_ = oldContent_;
    for (size_t i = 0; i < newContent_.size(); i += 97) newContent_[i] ^= 0x5a;
    newContent_.insert(newContent_.end(), 5000, 'x');
    testing::writeFile(old_, oldContent_);
    writeEntries({entry()});
  }

  Bytes entry(uint64_t newTime = fileTimeFromUnixSeconds(1000000000)) const {
    return testing::entryBytes(oldContent_, newContent_, testing::positionalDelta(oldContent_, newContent_),
                               newTime);
  }
  void writeEntries(const std::vector<Bytes>& entries) const { testing::writeFile(patch_, testing::patchFileOf(entries)); }

  // Placeholders O, N and P stand for the old, new and patch paths.
  RunResult run(std::vector<std::string> args) const {
    for (std::string& arg : args) substitute(arg);
    RunResult result = testing::runProgram(kProgram, args);
    EXPECT_EQ(result.out, "") << "nothing ever goes to standard output";
    return result;
  }

  // What run() gives, and what the run left in /tmp when that could be seen.
  struct Observed {
    RunResult result;
    bool tmpSeen = false;
    std::vector<std::string> leftInTmp;
    std::string inspection;
  };

  // Runs the program like run(), but with a private /tmp, so that what the
  // run leaves there is seen exactly, whatever else runs on the machine.
  // `prepare` and `inspect` run inside, before and after. Without any
  // namespace it is an ordinary run, with /tmp not seen.
  // Without a private mount namespace the case runs on the real file system,
  // unless it would make files in the real /tmp (`touchesTmp`): then it is
  // not run at all, and tmpSeen tells so.
  Observed runObserved(std::vector<std::string> args, const std::function<bool()>& prepare = [] { return true; },
                       const std::function<std::string()>& inspect = [] { return std::string(); },
                       bool touchesTmp = false) {
    std::vector<std::string> command{program()};
    command.insert(command.end(), args.begin(), args.end());
    for (std::string& arg : command) substitute(arg);
    testing::IsolatedRun isolated = testing::runWithPrivateTmp(programDir_.path(), command, prepare, inspect);
    EXPECT_TRUE(isolated.ran() || isolated.namespaceResult == -1) << "the namespace could not be prepared";
    if (isolated.ran()) {
      EXPECT_EQ(isolated.result.out, "") << "nothing ever goes to standard output";
      return {isolated.result, true, isolated.leftInTmp, isolated.inspection};
    }
    if (touchesTmp) return {};
    if (!prepare()) ADD_FAILURE() << "the case could not be prepared";
    Observed plain;
    plain.result = run(args);
    plain.inspection = inspect();
    return plain;
  }

  static void expectNothingLeftInTmp(const Observed& observed) {
    if (observed.tmpSeen) {
      EXPECT_EQ(observed.leftInTmp, std::vector<std::string>{}) << "files were left in /tmp";
    } else {
      static bool told = false;
      if (!std::exchange(told, true)) std::cout << "[   NOTE   ] no private mount namespace: /tmp is not checked\n";
    }
  }

  void substitute(std::string& arg) const {
    if (arg == "O") arg = old_;
    if (arg == "N") arg = new_;
    if (arg == "P") arg = patch_;
  }

  // A copy of the program outside /tmp, where the build tree may lie.
  std::string program() {
    std::string copy = programDir_.file("DrevixApply");
    if (!testing::fileExists(copy)) std::filesystem::copy_file(kProgram, copy);
    return copy;
  }

  // Outside /tmp, so that a private /tmp hides none of it.
  testing::TempDir dir_{"/var/tmp"};
  testing::TempDir programDir_{"/var/tmp"};
  std::string old_ = dir_.file("old");
  std::string new_ = dir_.file("new");
  std::string patch_ = dir_.file("patch");
  Bytes oldContent_, newContent_;
};

TEST_F(DrevixApply, CommandLine) {
  const std::string usage = usageText();
  struct Case {
    std::vector<std::string> args;
    std::string err;
    int status;
    bool applied;
  };
  const Case cases[] = {
      {{}, usage, 0, false},
      {{"-h"}, usage, 0, false},
      {{"-H", "O", "N", "P"}, usage, 0, false},
      {{"-qh"}, usage, 0, false},
      {{"-hq", "O", "N", "P"}, usage, 0, false},
      {{"-hx"}, usage, 0, false},
      {{"O", "N", "P", "-h"}, usage, 0, false},
      {{"-x"}, "DrevixApply: Bad Flag '-x'.\n" + usage, 1, false},
      {{"-qx", "O", "N", "P"}, "DrevixApply: Bad Flag '-qx'.\n" + usage, 1, false},
      {{"-Q", "-xh"}, "DrevixApply: Bad Flag '-xh'.\n" + usage, 1, false},
      {{"--"}, "DrevixApply: Bad Flag '--'.\n" + usage, 1, false},
      {{"-x", "-h"}, "DrevixApply: Bad Flag '-x'.\n" + usage, 1, false},
      {{"O", "N"}, kMissing, 1, false},
      {{"-q", "O", "N"}, "", 1, false},
      {{"O", "N", "-Q"}, "", 1, false},
      {{"-"}, kMissing, 1, false},
      {{"O", "-", "N", "P"}, kSuccess, 0, true},
      {{"O", "N", "P"}, kSuccess, 0, true},
      {{"-q", "O", "N", "P"}, "", 0, true},
      {{"O", "N", "P", "-Q"}, "", 0, true},
      {{"O", "N", "P", "extra"}, "DrevixApply: Extra argument ignored: extra\n" + kSuccess, 0, true},
      {{"O", "N", "P", "a", "b"},
       "DrevixApply: Extra argument ignored: a\nDrevixApply: Extra argument ignored: b\n" + kSuccess, 0, true},
      {{"O", "N", "P", "extra", "-q"}, "DrevixApply: Extra argument ignored: extra\n", 0, true},
      {{"-q", "O", "N", "P", "extra"}, "", 0, true},
      {{"", "N", "P"}, kCheckError, 3, false},
  };
  for (const Case& c : cases) {
    unlink(new_.c_str());
    std::string shown;
    for (const auto& arg : c.args) shown += " [" + arg + "]";
    RunResult result = run(c.args);
    EXPECT_EQ(result.err, c.err) << shown;
    EXPECT_EQ(result.status, c.status) << shown;
    EXPECT_EQ(testing::fileExists(new_), c.applied) << shown;
  }
}

TEST_F(DrevixApply, AppliesAndCarriesOwnerModeAndTime) {
  chmod(old_.c_str(), 0741);
  bool root = geteuid() == 0;
  if (root) {
    ASSERT_EQ(chown(old_.c_str(), 1234, 5678), 0);
  }
  testing::writeFile(new_, "an existing new file is replaced");
  writeEntries({entry(fileTimeFromUnixSeconds(1234567890) + 9999999)});

  RunResult result = run({"O", "N", "P"});
  EXPECT_EQ(result.err, kSuccess);
  EXPECT_EQ(result.status, 0);
  // Status before content: reading may move the access time.
  struct stat status;
  ASSERT_EQ(stat(new_.c_str(), &status), 0);
  EXPECT_EQ(testing::readFile(new_), newContent_);
  EXPECT_EQ(status.st_mode & 07777, 0741u);
  if (root) {
    EXPECT_EQ(status.st_uid, 1234u);
    EXPECT_EQ(status.st_gid, 5678u);
  }
  EXPECT_EQ(status.st_mtime, 1234567890);  // the remainder below a second is dropped
  EXPECT_EQ(status.st_atime, 1234567890);
  EXPECT_EQ(testing::readFile(old_), oldContent_);
}

TEST_F(DrevixApply, NewPathSameAsOldReplacesTheOldFile) {
  RunResult result = run({"O", "O", "P"});
  EXPECT_EQ(result.err, kSuccess);
  EXPECT_EQ(testing::readFile(old_), newContent_);
  // Applying again finds the old file up to date.
  result = run({"O", "O", "P"});
  EXPECT_EQ(result.err, kUpToDate);
  EXPECT_EQ(result.status, 0);
}

TEST_F(DrevixApply, LookupOutcomes) {
  Bytes other = testing::randomBytes(100, 12);
  Bytes otherEntry = testing::entryBytes(other, newContent_, testing::positionalDelta(other, newContent_));
  Bytes notPatch = testing::bytesOf("this is not a patch file at all");
  struct Case {
    const char* name;
    std::vector<Bytes> entries;  // empty with raw set: the patch file is `raw`
    Bytes raw;
    std::vector<std::string> args;
    std::string err;
    int status;
  };
  const Case cases[] = {
      {"no entry for the old file", {otherEntry}, {}, {"O", "N", "P"}, kNoPatch, 1},
      {"no entry, quiet", {otherEntry}, {}, {"-q", "O", "N", "P"}, "", 1},
      {"empty patch file", {}, Bytes{}, {"O", "N", "P"}, kNoPatch, 1},
      {"not a patch file", {}, notPatch, {"O", "N", "P"}, kCheckError, 3},
      {"not a patch file, quiet", {}, notPatch, {"-q", "O", "N", "P"}, "", 3},
      {"missing patch file", {}, {}, {"O", "N", dir_.file("absent")}, kNoPatch, 1},
      {"missing old file", {otherEntry}, {}, {dir_.file("absent"), "N", "P"}, kCheckError, 3},
      {"old file through ./", {entry()}, {}, {"./old", "N", "P"}, kSuccess, 0},
  };
  for (const Case& c : cases) {
    unlink(new_.c_str());
    if (!c.entries.empty()) {
      writeEntries(c.entries);
    } else {
      testing::writeFile(patch_, c.raw);
    }
    std::string cwd = std::filesystem::current_path();
    ASSERT_EQ(chdir(dir_.path().c_str()), 0);
    RunResult result = run(c.args);
    ASSERT_EQ(chdir(cwd.c_str()), 0);
    EXPECT_EQ(result.err, c.err) << c.name;
    EXPECT_EQ(result.status, c.status) << c.name;
    EXPECT_EQ(testing::fileExists(new_), c.status == 0 && c.err == kSuccess) << c.name;
  }
}

TEST_F(DrevixApply, UpToDateOldFile) {
  testing::writeFile(old_, newContent_);
  for (bool quiet : {false, true}) {
    RunResult result = quiet ? run({"-q", "O", "N", "P"}) : run({"O", "N", "P"});
    EXPECT_EQ(result.err, quiet ? "" : kUpToDate);
    EXPECT_EQ(result.status, 0);
    EXPECT_FALSE(testing::fileExists(new_));
  }
}

// Damage that the lookup cannot see, found while applying. The new path
// keeps its content and no temporary file is left behind.
TEST_F(DrevixApply, FailuresLeaveTheNewPathAlone) {
  Bytes good = entry();
  EntryHeader header = decodeEntryHeader(good.data());
  auto withHeader = [&](auto change) {
    Bytes bytes = good;
    change(bytes.data());
    return bytes;
  };
  auto payloadFlip = [&](size_t offset) {
    Bytes bytes = good;
    bytes[kEntryHeaderSize + offset] ^= 0x55;
    return bytes;
  };
  Bytes otherNew = newContent_;
  otherNew[5] ^= 1;
  Bytes wrongNewDigest = withHeader([&](uint8_t* h) {
    Digest d = testing::digestOf(otherNew);
    std::memcpy(h + kNewDigestOffset, d.bytes.data(), 16);
  });
  Bytes emptyNew = testing::entryBytes(oldContent_, {}, Delta{});
  struct Case {
    const char* name;
    Bytes entry;
    std::string err;
    int status;
  };
  const Case cases[] = {
      {"old size differs", withHeader([](uint8_t* h) { encodePlain64(69999, h + kOldSizeOffset); }), kCorrupt, 2},
      {"old size near 2^63", withHeader([](uint8_t* h) { encodePlain64(UINT64_MAX - 3, h + kOldSizeOffset); }),
       kCorrupt, 2},
      {"new size beyond memory", withHeader([](uint8_t* h) { encodePlain64(UINT64_MAX - 3, h + kNewSizeOffset); }),
       kNoMemory, 9},
      {"new size 2^62", withHeader([](uint8_t* h) { encodePlain64(uint64_t{1} << 62, h + kNewSizeOffset); }),
       kNoMemory, 9},
      {"new size one short", withHeader([&](uint8_t* h) { encodePlain64(header.newSize - 1, h + kNewSizeOffset); }),
       kCorrupt, 2},
      {"new size one more", withHeader([&](uint8_t* h) { encodePlain64(header.newSize + 1, h + kNewSizeOffset); }),
       kCorrupt, 2},
      {"control length negative",
       withHeader([](uint8_t* h) { encodeSignMagnitude64(-5, h + kControlLengthOffset); }), kCorrupt, 2},
      {"difference length negative",
       withHeader([](uint8_t* h) { encodeSignMagnitude64(-5, h + kDifferenceLengthOffset); }), kCorrupt, 2},
      {"difference length off by one",
       withHeader([&](uint8_t* h) { encodeSignMagnitude64(header.differenceLength + 1, h + kDifferenceLengthOffset); }),
       kCorrupt, 2},
      {"control stream damaged", payloadFlip(20), kCorrupt, 2},
      {"difference stream damaged", payloadFlip(static_cast<size_t>(header.controlLength) + 30), kCorrupt, 2},
      {"extra stream damaged",
       payloadFlip(static_cast<size_t>(header.controlLength + header.differenceLength) + 30), kCorrupt, 2},
      {"rebuilt content is not what the entry names", wrongNewDigest, kCorrupt, 2},
      {"empty new content", emptyNew, kWriteNew, 10},
  };
  for (const Case& c : cases) {
    testing::writeFile(new_, "precious");
    writeEntries({c.entry});
    SCOPED_TRACE(c.name);
    Observed run = runObserved({"O", "N", "P"});
    EXPECT_EQ(run.result.err, c.err);
    EXPECT_EQ(run.result.status, c.status);
    EXPECT_EQ(testing::readFile(new_), testing::bytesOf("precious"));
    expectNothingLeftInTmp(run);
  }
}

TEST_F(DrevixApply, TruncatedPatchFile) {
  Bytes file = testing::patchFileOf({entry()});
  for (size_t keep : {size_t{16 + 88}, size_t{16 + 88 + 10}, file.size() / 2}) {
    testing::writeFile(patch_, Bytes(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(keep)));
    RunResult result = run({"O", "N", "P"});
    EXPECT_EQ(result.err, kCorrupt) << keep;
    EXPECT_EQ(result.status, 2) << keep;
    EXPECT_FALSE(testing::fileExists(new_)) << keep;
  }
}

TEST_F(DrevixApply, OldFileProblems) {
  // An entry for an empty old file is found, then refused.
  testing::writeFile(old_, "");
  writeEntries({testing::entryBytes({}, newContent_, testing::positionalDelta({}, newContent_))});
  RunResult result = run({"O", "N", "P"});
  EXPECT_EQ(result.err, kReadOld);
  EXPECT_EQ(result.status, 6);
  EXPECT_FALSE(testing::fileExists(new_));
}

// Files that are not regular files, made in a scratch directory. False when
// the kind cannot be made here (a device needs root).
bool makeSpecialFile(const std::string& kind, const std::string& path) {
  if (kind == "FIFO") return mkfifo(path.c_str(), 0644) == 0;
  if (kind == "directory") return mkdir(path.c_str(), 0755) == 0;
  if (kind == "device") return mknod(path.c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0;  // a null device
  if (kind == "socket") {
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    bool bound = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    close(fd);
    return bound;
  }
  return false;
}

// A FIFO without a writer would block a plain open() forever; these come
// back at once with the status of a file that cannot be opened.
TEST_F(DrevixApply, OldOrPatchThatIsNotARegularFile) {
  struct Case {
    const char* kind;
    const char* role;  // "O" or "P"
    std::string err;
    int status;
  };
  const Case cases[] = {
      {"FIFO", "O", kCheckError, 3},      {"FIFO", "P", kNoPatch, 1},   {"directory", "O", kCheckError, 3},
      {"directory", "P", kNoPatch, 1},    {"socket", "O", kCheckError, 3},
  };
  for (const Case& c : cases) {
    std::string special = dir_.file("special");
    testing::removeTree(special);
    unlink(special.c_str());
    ASSERT_TRUE(makeSpecialFile(c.kind, special)) << c.kind;
    std::vector<std::string> args = {"O", "N", "P"};
    args[std::string(c.role) == "O" ? 0 : 2] = special;
    RunResult result = run(args);
    EXPECT_EQ(result.err, c.err) << c.kind << " as " << c.role;
    EXPECT_EQ(result.status, c.status) << c.kind << " as " << c.role;
    EXPECT_FALSE(testing::fileExists(new_));
  }
}

// An existing new path that is no regular file is never replaced: nothing
// beside it, nothing in /tmp, the same file afterwards.
void expectNewPathRefused(const std::string& dir, const std::string& newPath, const struct stat& before) {
  struct stat after;
  ASSERT_EQ(lstat(newPath.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mode, before.st_mode);
  EXPECT_EQ(after.st_rdev, before.st_rdev);
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"new", "old", "patch"}));
}

TEST_F(DrevixApply, NewPathThatIsNotARegularFileIsRefused) {
  for (const char* kind : {"FIFO", "socket", "directory"}) {
    SCOPED_TRACE(kind);
    testing::removeTree(new_);
    unlink(new_.c_str());
    ASSERT_TRUE(makeSpecialFile(kind, new_));
    struct stat before;
    ASSERT_EQ(lstat(new_.c_str(), &before), 0);
    Observed run = runObserved({"O", "N", "P"});
    EXPECT_EQ(run.result.err, kWriteNew);
    EXPECT_EQ(run.result.status, 10);
    expectNewPathRefused(dir_.path(), new_, before);
    expectNothingLeftInTmp(run);
  }
}

// A device of its own in the scratch directory: the machine's /dev is never
// given to the program.
TEST_F(DrevixApply, NewPathThatIsADeviceIsRefused) {
  if (!makeSpecialFile("device", new_)) GTEST_SKIP() << "needs root to make a device node";
  struct stat before;
  ASSERT_EQ(lstat(new_.c_str(), &before), 0);
  Observed run = runObserved({"O", "N", "P"});
  EXPECT_EQ(run.result.err, kWriteNew);
  EXPECT_EQ(run.result.status, 10);
  expectNewPathRefused(dir_.path(), new_, before);
  expectNothingLeftInTmp(run);
}

// The links of a scratch tree, each with what it holds.
std::map<std::string, std::string> linksUnder(const std::string& dir) {
  std::map<std::string, std::string> links;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
    if (entry.is_symlink()) links[entry.path()] = std::filesystem::read_symlink(entry.path());
  }
  return links;
}

// A new path that is a symbolic link updates the file it resolves to; the
// links stay as they are (an application bundle's Foo -> Versions/Current/Foo
// must not become a second copy).
TEST_F(DrevixApply, NewPathThroughSymbolicLinks) {
  testing::TempDir otherFileSystem("/dev/shm");
  std::string elsewhere = otherFileSystem.file("real");
  chmod(old_.c_str(), 0741);
  using std::filesystem::create_directory_symlink;
  using std::filesystem::create_symlink;
  struct Case {
    const char* name;
    std::function<void(const std::string&)> setup;  // makes files and links in the case's folder
    std::string newPath;                            // relative to the case's folder
    std::string resolved;                           // the file updated (relative, or absolute); empty: refused
  };
  auto bundle = [](const std::string& d) {
    std::filesystem::create_directories(d + "/Versions/Current");
    testing::writeFile(d + "/Versions/Current/Foo", "previous");
  };
  const Case cases[] = {
      {"relative link into a subfolder",
       [&](const std::string& d) {
         bundle(d);
         create_symlink("Versions/Current/Foo", d + "/Foo");
       },
       "Foo", "Versions/Current/Foo"},
      {"chain of links",
       [&](const std::string& d) {
         bundle(d);
         create_symlink("b", d + "/a");
         create_symlink("Versions/Current/Foo", d + "/b");
       },
       "a", "Versions/Current/Foo"},
      {"link that goes up a folder",
       [&](const std::string& d) {
         bundle(d);
         create_symlink("../Foo", d + "/Versions/Link");
       },
       "Versions/Current/../Link", "Foo"},
      {"dangling link creates the file it names",
       [&](const std::string& d) {
         std::filesystem::create_directories(d + "/Versions/Current");
         create_symlink("Versions/Current/Foo", d + "/Foo");
       },
       "Foo", "Versions/Current/Foo"},
      {"folder reached through a link",
       [&](const std::string& d) {
         bundle(d);
         create_directory_symlink("Versions/Current", d + "/Current");
       },
       "Current/Foo", "Versions/Current/Foo"},
      {"absolute link to another file system",
       [&](const std::string& d) {
         testing::writeFile(elsewhere, "previous");
         create_symlink(elsewhere, d + "/Foo");
       },
       "Foo", elsewhere},
      {"loop of links", [&](const std::string& d) {
         create_symlink("b", d + "/a");
         create_symlink("a", d + "/b");
       },
       "a", ""},
      {"link to a folder", [&](const std::string& d) {
         bundle(d);
         create_directory_symlink("Versions", d + "/Foo");
       },
       "Foo", ""},
      {"link to a FIFO", [&](const std::string& d) {
         ASSERT_EQ(mkfifo((d + "/fifo").c_str(), 0644), 0);
         create_symlink("fifo", d + "/Foo");
       },
       "Foo", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string folder = dir_.file("case");
    testing::removeTree(folder);
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    c.setup(folder);
    auto links = linksUnder(folder);
    Observed run = runObserved({"O", folder + "/" + c.newPath, "P"});
    EXPECT_EQ(linksUnder(folder), links) << "every link stays as it was";
    expectNothingLeftInTmp(run);
    if (c.resolved.empty()) {
      EXPECT_EQ(run.result.err, kWriteNew);
      EXPECT_EQ(run.result.status, 10);
      continue;
    }
    EXPECT_EQ(run.result.err, kSuccess);
    std::string resolved = c.resolved[0] == '/' ? c.resolved : folder + "/" + c.resolved;
    struct stat status;
    ASSERT_EQ(lstat(resolved.c_str(), &status), 0);
    EXPECT_TRUE(S_ISREG(status.st_mode));
    EXPECT_EQ(status.st_mode & 07777, 0741u);
    EXPECT_EQ(status.st_mtime, 1000000000);
    EXPECT_EQ(testing::readFile(resolved), newContent_);
  }
}

// The name of each folder of a tree deeper than PATH_MAX can hold.
const std::string kDeepName(200, 'd');
constexpr int kDeepLevels = 22;  // 22 * 201 bytes: beyond PATH_MAX

std::string deepPath(const std::string& base) {
  std::string path = base;
  for (int level = 0; level < kDeepLevels; ++level) path += "/" + kDeepName;
  return path;
}

// "mode mtime entries-beside content" of the file at the end of a deep path.
std::string describeDeep(const std::string& folder, const Bytes& expected) {
  int fd = testing::openDeep(folder + "/new", O_RDONLY | O_CLOEXEC);
  struct stat status;
  if (fd < 0 || fstat(fd, &status) != 0) return "missing";
  Bytes content(expected.size() + 1);
  ssize_t got = read(fd, content.data(), content.size());
  close(fd);
  content.resize(got > 0 ? static_cast<size_t>(got) : 0);
  int entries = 0;
  DIR* listing = fdopendir(testing::openDeep(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  while (listing != nullptr && readdir(listing) != nullptr) ++entries;
  if (listing != nullptr) closedir(listing);
  std::ostringstream text;
  text << std::oct << (status.st_mode & 07777) << std::dec << " " << status.st_mtime << " " << entries - 2 << " "
       << (content == expected ? "new content" : "other content");
  return text.str();
}

// Removes a folder tree of any depth, one name at a time.
void removeDeep(int parent, const char* name) {
  int fd = openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) {
    DIR* listing = fdopendir(fd);
    std::vector<std::string> names;
    while (dirent* entry = readdir(listing)) {
      if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) names.push_back(entry->d_name);
    }
    for (const auto& child : names) {
      if (unlinkat(fd, child.c_str(), 0) != 0) removeDeep(fd, child.c_str());
    }
    closedir(listing);
  }
  unlinkat(parent, name, AT_REMOVEDIR);
}

// A new path longer than PATH_MAX: its folder is reached one name at a time,
// and the file beside it, the rename and the attributes all work relative to
// it. Under the private /tmp the temporary file is renamed into place; on
// /dev/shm, another file system, an existing target is replaced by a copy.
TEST_F(DrevixApply, NewPathLongerThanPathMax) {
  testing::TempDir shm("/dev/shm");
  chmod(old_.c_str(), 0705);
  for (const std::string& base : {std::string("/tmp/deep"), shm.file("deep")}) {
    SCOPED_TRACE(base);
    bool underTmp = base.starts_with("/tmp/");
    std::string folder = deepPath(base);
    ASSERT_GT(folder.size(), static_cast<size_t>(PATH_MAX));
    Observed run = runObserved(
        {"O", folder + "/new", "P"},
        [&] {
          if (testing::makeDeepFolders(base, kDeepName, kDeepLevels).empty()) return false;
          if (underTmp) return true;
          int fd = testing::openDeep(folder + "/new", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
          bool written = fd >= 0 && write(fd, "previous", 8) == 8;
          if (fd >= 0) close(fd);
          return written;
        },
        [&] { return describeDeep(folder, newContent_); }, underTmp);
    if (underTmp && !run.tmpSeen) {
      std::cout << "[   NOTE   ] no private mount namespace: a deep path under /tmp is not tried\n";
      continue;
    }
    EXPECT_EQ(run.result.err, kSuccess);
    EXPECT_EQ(run.result.status, 0);
    // Mode 0705, the entry's time, nothing beside the new file.
    EXPECT_EQ(run.inspection, "705 1000000000 1 new content");
    if (underTmp) {
      EXPECT_EQ(run.leftInTmp, std::vector<std::string>{"deep"});
    } else {
      expectNothingLeftInTmp(run);
      removeDeep(AT_FDCWD, base.c_str());
    }
  }
}

TEST_F(DrevixApply, EntryForTheOldFileAmongOthers) {
  Bytes a = testing::randomBytes(3000, 21), b = testing::randomBytes(4000, 22);
  writeEntries({testing::entryBytes(a, newContent_, testing::positionalDelta(a, newContent_)), entry(),
                testing::entryBytes(b, newContent_, testing::positionalDelta(b, newContent_))});
  for (const Bytes* old : {&a, &oldContent_, &b}) {
    testing::writeFile(old_, *old);
    unlink(new_.c_str());
    RunResult result = run({"O", "N", "P"});
    EXPECT_EQ(result.err, kSuccess);
    EXPECT_EQ(testing::readFile(new_), newContent_);
  }
}

// Coded entries in every codec, and in mixes of codecs, among entries of
// the first kind: each old file gets exactly its new content.
TEST_F(DrevixApply, CodedEntriesInEveryCodecAndMixes) {
  using C = StreamCodec;
  const std::array<C, 3> mixes[] = {
      {C::kBzip2, C::kBzip2, C::kBzip2}, {C::kLzma2, C::kLzma2, C::kLzma2}, {C::kZstd, C::kZstd, C::kZstd},
      {C::kBrotli, C::kBrotli, C::kBrotli}, {C::kLzma2, C::kBrotli, C::kZstd}, {C::kBzip2, C::kZstd, C::kLzma2},
  };
  Bytes a = testing::randomBytes(3000, 21), b = testing::randomBytes(4000, 22);
  Bytes firstKind = testing::entryBytes(a, newContent_, testing::positionalDelta(a, newContent_));
  for (const auto& codecs : mixes) {
    SCOPED_TRACE(std::string(codecName(codecs[0])) + "," + codecName(codecs[1]) + "," + codecName(codecs[2]));
    Bytes coded = testing::codedEntryBytes(oldContent_, newContent_,
                                           testing::positionalDelta(oldContent_, newContent_), codecs,
                                           fileTimeFromUnixSeconds(1000000000));
    Bytes otherCoded = testing::codedEntryBytes(b, newContent_, testing::positionalDelta(b, newContent_),
                                                {codecs[2], codecs[0], codecs[1]});
    ASSERT_TRUE(hasCodedEntryMagic(coded.data()));
    writeEntries({firstKind, coded, otherCoded});
    Bytes oldContent = oldContent_;
    for (const Bytes* old : {&a, &oldContent, &b}) {
      testing::writeFile(old_, *old);
      unlink(new_.c_str());
      RunResult result = run({"O", "N", "P"});
      EXPECT_EQ(result.err, kSuccess);
      EXPECT_EQ(result.status, 0);
      EXPECT_EQ(testing::readFile(new_), newContent_);
    }
  }
}

// A coded entry's damage is the first kind's: the patch file is corrupt
// (status 2), whichever stream of whichever codec it is in, and so is a
// descriptor naming no codec or a window above what the applier takes.
TEST_F(DrevixApply, DamagedCodedEntriesAreCorrupt) {
  using C = StreamCodec;
  Delta delta = testing::positionalDelta(oldContent_, newContent_);
  struct Case {
    std::string name;
    Bytes entry;
  };
  std::vector<Case> cases;
  for (C codec : kStreamCodecs) {
    Bytes good = testing::codedEntryBytes(oldContent_, newContent_, delta, {codec, codec, codec});
    for (size_t stream = 0; stream < 3; ++stream) {
      auto [at, length] = testing::codedStreamAt(good, stream);
      Bytes flipped = good;
      for (size_t i = at + length / 3; i < at + length; i += 13) flipped[i] ^= 0x5A;
      cases.push_back({std::string(codecName(codec)) + " stream " + std::to_string(stream) + " damaged", flipped});
    }
    Bytes unknown = good;
    unknown[kEntryHeaderSize + kCodecRecordSize] = 9;
    cases.push_back({std::string(codecName(codec)) + ": unknown codec", unknown});
    // bzip2 delivers the last bytes before its stream's trailer, which the
    // applier never waits for, as with entries of the first kind.
    Bytes cut(good.begin(), good.end() - 10);
    if (codec != C::kBzip2) cases.push_back({std::string(codecName(codec)) + ": entry cut short", cut});
  }
  Bytes wide = testing::codedEntryBytes(oldContent_, newContent_, delta, {C::kLzma2, C::kLzma2, C::kLzma2});
  wide[kEntryHeaderSize + 2 * kCodecRecordSize + 7] = 0x40;  // the extra stream's dictionary: 1 GiB
  cases.push_back({"lzma2 dictionary too large", wide});
  Bytes settings = testing::codedEntryBytes(oldContent_, newContent_, delta, {C::kZstd, C::kZstd, C::kZstd});
  settings[kEntryHeaderSize + 3] = 1;  // a setting zstd has not
  cases.push_back({"zstd record with lzma2 settings", settings});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    unlink(new_.c_str());
    writeEntries({c.entry});
    RunResult result = run({"O", "N", "P"});
    EXPECT_EQ(result.err, kCorrupt);
    EXPECT_EQ(result.status, 2);
    EXPECT_FALSE(testing::fileExists(new_));
  }
}

// The lookup over a patch file mixing both kinds of entry answers every old
// file as over the same entries all of the first kind: the first entry for
// its content wins, a later one for it is never taken, and a content some
// entry makes is up to date.
TEST_F(DrevixApply, MixedKindsLookUpAsOneKind) {
  Bytes a = testing::randomBytes(3000, 41), b = testing::randomBytes(3100, 42), c = testing::randomBytes(3200, 43);
  Bytes x = testing::randomBytes(3300, 44), none = testing::randomBytes(100, 45);
  const std::pair<const Bytes*, const Bytes*> joins[] = {{&a, &b}, {&a, &c}, {&b, &c}, {&c, &x}, {&b, &x}};
  auto file = [&](bool mixed) {
    std::vector<Bytes> entries;
    for (size_t i = 0; i < std::size(joins); ++i) {
      const Bytes& from = *joins[i].first;
      const Bytes& to = *joins[i].second;
      Delta delta = testing::positionalDelta(from, to);
      entries.push_back(mixed && i % 2 == 0
                            ? testing::codedEntryBytes(from, to, delta,
                                                       {StreamCodec::kZstd, StreamCodec::kLzma2, StreamCodec::kBrotli})
                            : testing::entryBytes(from, to, delta));
    }
    return testing::patchFileOf(entries);
  };
  const Bytes oneKind = file(false), mixed = file(true);
  for (const Bytes* old : {&a, &b, &c, &x, &none}) {
    std::vector<std::tuple<std::string, int, Bytes>> outcomes;
    for (const Bytes* patch : {&oneKind, &mixed}) {
      testing::writeFile(patch_, *patch);
      testing::writeFile(old_, *old);
      unlink(new_.c_str());
      RunResult result = run({"O", "N", "P"});
      outcomes.emplace_back(result.err, result.status, testing::fileExists(new_) ? testing::readFile(new_) : Bytes{});
    }
    EXPECT_EQ(outcomes[0], outcomes[1]) << std::get<0>(outcomes[0]);
  }
  testing::writeFile(patch_, mixed);
  testing::writeFile(old_, a);
  EXPECT_EQ(run({"O", "N", "P"}).err, kSuccess);
  EXPECT_EQ(testing::readFile(new_), b);
  testing::writeFile(old_, x);
  EXPECT_EQ(run({"O", "N", "P"}).err, kUpToDate);
}

// Two million new bytes, a million of them incompressible extra bytes, over
// many short tuples: every stream spans several bzip2 blocks.
TEST_F(DrevixApply, StreamsOfSeveralBlocks) {
  oldContent_ = testing::randomBytes(1200000, 31);
  Delta delta;
  Bytes expected;
  int64_t oldPosition = 0;
  while (expected.size() < 2000000) {
    int64_t add = 400 + static_cast<int64_t>(expected.size() % 211);
    int64_t extra = 500 + static_cast<int64_t>(expected.size() % 173);
    int64_t seek = (expected.size() % 3 == 0) ? -250 : 130;
    Bytes more = testing::randomBytes(static_cast<size_t>(extra), expected.size());
    for (int64_t i = 0; i < add; ++i) {
      uint8_t difference = (i % 50 == 0) ? 7 : 0;
      delta.difference.push_back(difference);
      int64_t at = oldPosition + i;
      expected.push_back(static_cast<uint8_t>(
          difference + (at >= 0 && at < static_cast<int64_t>(oldContent_.size()) ? oldContent_[at] : 0)));
    }
    expected.insert(expected.end(), more.begin(), more.end());
    delta.extra.insert(delta.extra.end(), more.begin(), more.end());
    delta.tuples.push_back({add, extra, seek});
    oldPosition += add + seek;
  }
  newContent_ = expected;
  testing::writeFile(old_, oldContent_);
  writeEntries({testing::entryBytes(oldContent_, newContent_, delta)});
  RunResult result = run({"O", "N", "P"});
  EXPECT_EQ(result.err, kSuccess);
  EXPECT_EQ(testing::readFile(new_), newContent_);
}

// /dev/shm is another file system than /tmp, so the temporary file cannot
// be renamed there and is copied instead.
TEST_F(DrevixApply, NewFileOnAnotherFileSystem) {
  testing::TempDir shm("/dev/shm");
  std::string target = shm.file("new");
  testing::writeFile(target, "previous");
  chmod(target.c_str(), 0600);
  chmod(old_.c_str(), 0754);
  RunResult result = run({"O", target, "P"});
  EXPECT_EQ(result.err, kSuccess);
  EXPECT_EQ(testing::readFile(target), newContent_);
  struct stat status;
  ASSERT_EQ(stat(target.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0754u);
  EXPECT_EQ(status.st_mtime, 1000000000);
}

// The streams of a real bsdiff patch, carried as an entry, rebuild the file.
TEST_F(DrevixApply, AppliesTheStreamsOfARealBsdiffPatch) {
  if (access("/usr/bin/bsdiff", X_OK) != 0) GTEST_SKIP() << "bsdiff is not installed";
  Bytes newer = oldContent_;
  newer.insert(newer.begin() + 1000, 3000, 'i');
  newer.erase(newer.begin() + 40000, newer.begin() + 41000);
  for (size_t i = 50000; i < 60000; i += 13) newer[i] += 3;
  newContent_ = newer;
  testing::writeFile(new_ + ".expected", newContent_);
  RunResult made = testing::runProgram("/usr/bin/bsdiff", {old_, new_ + ".expected", dir_.file("bsdiff.patch")});
  ASSERT_EQ(made.status, 0) << made.err;
  Bytes entryBytes;
  ASSERT_EQ(entryFromBsdiff(testing::readFile(dir_.file("bsdiff.patch")),
                            testing::identityOf(oldContent_, newContent_, kUnixEpochAsFileTime), entryBytes).detail(),
            "");
  writeEntries({entryBytes});
  RunResult result = run({"O", "N", "P"});
  EXPECT_EQ(result.err, kSuccess);
  EXPECT_EQ(testing::readFile(new_), newContent_);
}

}  // namespace
}  // namespace drevix

namespace drevix {
namespace {

// Runs the program in a private mount namespace with a private /tmp, after
// `prepare` has mounted what the case needs. The scratch files live in
// /var/tmp so that the tmpfs over /tmp hides none.
testing::IsolatedRun runIsolated(const testing::TempDir& dir, const std::function<bool()>& prepare,
                                 const std::vector<std::string>& args,
                                 const std::function<std::string()>& inspect = [] { return std::string(); }) {
  // The build tree may itself lie under /tmp, which the new mounts hide.
  std::string program = dir.file("DrevixApply");
  std::filesystem::copy_file(kProgram, program, std::filesystem::copy_options::overwrite_existing);
  std::vector<std::string> command{program};
  command.insert(command.end(), args.begin(), args.end());
  testing::IsolatedRun run = testing::runWithPrivateTmp(dir.path(), command, prepare, inspect);
  EXPECT_TRUE(run.ran() || run.namespaceResult == -1) << "the namespace could not be prepared";
  return run;
}

constexpr const char* kNeedsNamespace = "needs root or a user namespace for a private mount namespace";

class DrevixApplyFileSystems : public ::testing::Test {
 protected:
  void SetUp() override {
    oldContent_ = testing::randomBytes(300000, 41);
    newContent_ = oldContent_;
    newContent_.insert(newContent_.begin() + 100, 1000, 'n');
    testing::writeFile(old_, oldContent_);
    testing::writeFile(patch_, testing::patchFileOf({testing::entryBytes(
                                   oldContent_, newContent_, testing::positionalDelta(oldContent_, newContent_))}));
    ASSERT_EQ(mkdir(targetDir_.c_str(), 0755), 0);
    testing::writeFile(target_, "the existing target");
  }

  void expectTargetIntact() const {
    EXPECT_EQ(testing::readFile(target_), testing::bytesOf("the existing target"));
    int entries = 0;
    for (const auto& entry : std::filesystem::directory_iterator(targetDir_)) entries += entry.exists();
    EXPECT_EQ(entries, 1) << "a file was left beside the target";
  }

  testing::TempDir dir_{"/var/tmp"};
  std::string old_ = dir_.file("old");
  std::string patch_ = dir_.file("patch");
  std::string targetDir_ = dir_.file("target-dir");
  std::string target_ = targetDir_ + "/target";
  Bytes oldContent_, newContent_;
};

TEST_F(DrevixApplyFileSystems, SuccessLeavesNothingInTmp) {
  testing::IsolatedRun run = runIsolated(dir_, [] { return true; }, {old_, target_, patch_});
  if (!run.ran()) GTEST_SKIP() << kNeedsNamespace;
  EXPECT_EQ(run.result.err, kSuccess);
  EXPECT_EQ(run.result.status, 0);
  EXPECT_TRUE(run.leftInTmp.empty());
  EXPECT_EQ(testing::readFile(target_), newContent_);
}

TEST_F(DrevixApplyFileSystems, CorruptEntryRemovesItsTemporaryFile) {
  Bytes patch = testing::readFile(patch_);
  patch[16 + 88 + 40] ^= 0xff;
  testing::writeFile(patch_, patch);
  testing::IsolatedRun run = runIsolated(dir_, [] { return true; }, {old_, target_, patch_});
  if (!run.ran()) GTEST_SKIP() << kNeedsNamespace;
  EXPECT_EQ(run.result.err, kCorrupt);
  EXPECT_EQ(run.result.status, 2);
  EXPECT_TRUE(run.leftInTmp.empty());
  expectTargetIntact();
}

TEST_F(DrevixApplyFileSystems, ReadOnlyTmp) {
  testing::IsolatedRun run = runIsolated(dir_, [] { return testing::mountReadOnly("/tmp"); }, {old_, target_, patch_});
  if (!run.ran()) GTEST_SKIP() << kNeedsNamespace;
  EXPECT_EQ(run.result.err, kWriteNew);
  EXPECT_EQ(run.result.status, 10);
  EXPECT_TRUE(run.leftInTmp.empty());
  expectTargetIntact();
}

// A /tmp without room for the new content: it is written beside the target
// instead, which is on another file system that has room; a corrupt entry
// leaves nothing there either.
TEST_F(DrevixApplyFileSystems, FullTmpWritesBesideTheTarget) {
  chmod(old_.c_str(), 0751);
  auto fullTmp = [] { return umount("/tmp") == 0 && testing::mountTmpfs("/tmp", 64 * 1024); };
  testing::IsolatedRun run = runIsolated(dir_, fullTmp, {old_, target_, patch_});
  if (!run.ran()) GTEST_SKIP() << kNeedsNamespace;
  EXPECT_EQ(run.result.err, kSuccess);
  EXPECT_EQ(run.result.status, 0);
  EXPECT_TRUE(run.leftInTmp.empty());
  EXPECT_EQ(testing::readFile(target_), newContent_);
  struct stat status;
  ASSERT_EQ(stat(target_.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0751u);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(targetDir_), std::filesystem::directory_iterator()), 1);

  testing::writeFile(target_, "the existing target");
  Bytes patch = testing::readFile(patch_);
  patch[16 + 88 + 40] ^= 0xff;
  testing::writeFile(patch_, patch);
  run = runIsolated(dir_, fullTmp, {old_, target_, patch_});
  EXPECT_EQ(run.result.err, kCorrupt);
  EXPECT_EQ(run.result.status, 2);
  EXPECT_TRUE(run.leftInTmp.empty());
  expectTargetIntact();
}

// The target's directory is another, full file system: the copy fails and
// the existing target keeps every byte.
TEST_F(DrevixApplyFileSystems, FullTargetDirectory) {
  std::string target = target_, dirPath = targetDir_;
  testing::IsolatedRun run = runIsolated(
      dir_,
      [&] {
        if (!testing::mountTmpfs(dirPath, 64 * 1024)) return false;
        testing::writeFile(target, "the existing target");
        return true;
      },
      {old_, target_, patch_},
      [&] {
        Bytes content = testing::readFile(target);
        std::string seen(content.begin(), content.end());
        for (const auto& entry : std::filesystem::directory_iterator(dirPath)) {
          seen += "|";
          seen += entry.path().filename().string();
        }
        return seen;
      });
  if (!run.ran()) GTEST_SKIP() << kNeedsNamespace;
  EXPECT_EQ(run.result.err, kWriteNew);
  EXPECT_EQ(run.result.status, 10);
  EXPECT_EQ(run.inspection, "the existing target|target");
  EXPECT_TRUE(run.leftInTmp.empty()) << "the target was left untouched, so no copy is kept";
}

// A read-only file system refuses the new file and would refuse writing the
// target as well: no rewrite in place is tried, and nothing is kept.
TEST_F(DrevixApplyFileSystems, ReadOnlyTargetDirectory) {
  std::string dirPath = targetDir_;
  testing::IsolatedRun run = runIsolated(dir_, [&] { return testing::mountReadOnly(dirPath); }, {old_, target_, patch_});
  if (!run.ran()) GTEST_SKIP() << kNeedsNamespace;
  EXPECT_EQ(run.result.err, kWriteNew);
  EXPECT_EQ(run.result.status, 10);
  EXPECT_TRUE(run.leftInTmp.empty());
  expectTargetIntact();
}

// With SIGXFSZ ignored, a file-size limit is an ordinary failed write.
TEST_F(DrevixApplyFileSystems, FileSizeLimit) {
  testing::IsolatedRun run = runIsolated(
      dir_,
      [] {
        rlimit limit{64 * 1024, 64 * 1024};
        return setrlimit(RLIMIT_FSIZE, &limit) == 0;
      },
      {old_, target_, patch_});
  if (!run.ran()) GTEST_SKIP() << kNeedsNamespace;
  EXPECT_EQ(run.result.err, kWriteNew);
  EXPECT_EQ(run.result.status, 10);
  EXPECT_TRUE(run.leftInTmp.empty());
  expectTargetIntact();
}

// The target's directory refuses new files to an ordinary user, so the
// target is to be rewritten in place, but its file system has no room for
// the new content. The run stops before the first write: the target keeps
// every byte, and no copy is kept, none being needed. Where no room can be
// set aside, the rewrite fails part way and damages the target; the
// temporary file then holds the only complete copy and is kept, without the
// set-user-ID bit it had from the old file.
TEST_F(DrevixApplyFileSystems, RewriteInPlaceWithoutRoom) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  std::string program = dir_.file("DrevixApply");
  std::filesystem::copy_file(kProgram, program, std::filesystem::copy_options::overwrite_existing);
  chmod(dir_.path().c_str(), 0755);
  chmod(old_.c_str(), 04755);
  chmod(patch_.c_str(), 0644);
  Bytes existing = testing::randomBytes(40000, 42);
  std::string dirPath = targetDir_, target = target_, old = old_, patch = patch_, report = dir_.file("report");
  for (bool canReserve : {true, false}) {
    SCOPED_TRACE(canReserve ? "room can be set aside" : "no room can be set aside");
    int rc = testing::inPrivateMounts([&] {
      if (!testing::mountTmpfs("/tmp", 1 << 20) || !testing::mountTmpfs(dirPath, 100 * 1024)) return 10;
      testing::writeFile(target, existing);
      if (chmod(target.c_str(), 0666) != 0 || chmod(dirPath.c_str(), 0555) != 0) return 11;
      int status = testing::asNobody([&] {
        if (!canReserve && !testing::withoutFallocate()) return 101;
        RunResult result = testing::runProgram(program, {old, target, patch});
        return result.err == kWriteNew ? result.status : 100;
      });
      std::string text = std::to_string(status) + (testing::readFile(target) == existing ? "|untouched" : "|changed");
      for (const auto& entry : std::filesystem::directory_iterator(dirPath)) {
        text += "|" + entry.path().filename().string();
      }
      for (const auto& name : testing::tmpFilesWithPrefix("Drevix")) {
        struct stat kept;
        stat(("/tmp/" + name).c_str(), &kept);
        text += testing::readFile("/tmp/" + name) == newContent_ ? "|kept whole, " : "|kept in part, ";
        text += std::to_string(kept.st_mode & 07777);
      }
      testing::writeFile(report, text);
      return 0;
    });
    if (rc == -1) GTEST_SKIP() << kNeedsNamespace;
    ASSERT_EQ(rc, 0);
    Bytes text = testing::readFile(report);
    EXPECT_EQ(std::string(text.begin(), text.end()),
              canReserve ? "10|untouched|target" : "10|changed|target|kept whole, " + std::to_string(0755));
  }
}

}  // namespace
}  // namespace drevix

namespace drevix {
namespace {

// The program's exit status and standard error, run in a forked child
// whose address space has `headroom` bytes beyond what it maps at the start.
std::pair<int, std::string> runWithAddressRoom(std::vector<std::string> args, size_t headroom) {
  testing::TempDir dir;
  const std::string errPath = dir.file("err");
  std::fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    int fd = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 || dup2(fd, STDERR_FILENO) < 0) _exit(100);
    args.insert(args.begin(), "DrevixApply");
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    mallopt(M_MMAP_THRESHOLD, 128 * 1024);
    malloc_trim(0);
    size_t mapped = 0;
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("VmSize:", 0) == 0) mapped = std::stoull(line.substr(7)) * 1024;
    }
    rlimit limit{mapped + headroom, RLIM_INFINITY};
    if (mapped == 0 || setrlimit(RLIMIT_AS, &limit) != 0) _exit(101);
    try {
      _exit(drevixApplyMain(static_cast<int>(args.size()), argv.data()));
    } catch (...) {
      _exit(102);  // an exception left the program
    }
  }
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return {-1, "lost the child"};
  if (!WIFEXITED(status)) return {-1, "ended by signal " + std::to_string(WTERMSIG(status))};
  Bytes err = testing::readFile(errPath);
  return {WEXITSTATUS(status), std::string(err.begin(), err.end())};
}

// No exception leaves the program: a lack of memory anywhere ends it with
// status 9 and its message. Quoting a bad flag of 64 MiB in a process whose
// address space is capped is such a case.
TEST(DrevixApplyMain, LackOfMemoryAnywhereIsStatus9) {
  if (testing::kUnderAddressSanitizer) GTEST_SKIP() << "the sanitizer ends the process itself when operator new finds no memory";
  EXPECT_EQ(runWithAddressRoom({"-x" + std::string(64 << 20, 'y')}, 16 << 20),
            std::make_pair(9, std::string(kNoMemory)));
}

// The old file's windows are the first large allocation: without room for
// them the run ends with status 7 before the new content is begun, the
// lookup having digested the old file through a small buffer.
TEST(DrevixApplyMain, NoRoomForTheOldFilesWindowsIsStatus7) {
  if (testing::kUnderAddressSanitizer) GTEST_SKIP() << "the sanitizer reserves its own memory beyond any such limit";
  testing::TempDir dir;
  const std::string oldPath = dir.file("old"), newPath = dir.file("new"), patchPath = dir.file("patch");
  Bytes old = testing::randomBytes(8 << 20, 71), newer = old;
  newer[1000] ^= 0x55;
  testing::writeFile(oldPath, old);
  testing::writeFile(patchPath, testing::patchFileOf({testing::entryBytes(old, newer, testing::positionalDelta(old, newer))}));
  EXPECT_EQ(runWithAddressRoom({oldPath, newPath, patchPath}, 2 << 20), std::make_pair(7, std::string(kNoMemory)));
  EXPECT_FALSE(testing::fileExists(newPath));
}

// Permissions only stop an ordinary user, so as root the program runs as
// "nobody" here.
TEST(DrevixApplyPermissions, UnreadableOldOrPatchFile) {
  testing::TempDir dir;
  chmod(dir.path().c_str(), 0777);
  Bytes old = testing::randomBytes(5000, 51), newer = testing::randomBytes(6000, 52);
  struct Case {
    const char* name;
    const char* unreadable;
    std::string err;
    int status;
  };
  const Case cases[] = {
      {"old file unreadable", "old", kCheckError, 3},
      {"patch file unreadable", "patch", kNoPatch, 1},
  };
  for (const Case& c : cases) {
    // The case before may have left either unreadable (and unwritable).
    unlink(dir.file("old").c_str());
    unlink(dir.file("patch").c_str());
    testing::writeFile(dir.file("old"), old);
    testing::writeFile(dir.file("patch"), testing::patchFileOf({testing::entryBytes(
                                              old, newer, testing::positionalDelta(old, newer))}));
    chmod(dir.file("old").c_str(), 0644);
    chmod(dir.file("patch").c_str(), 0644);
    chmod(dir.file(c.unreadable).c_str(), 0);
    std::string report = dir.file("report");
    auto body = [&] {
      RunResult result = testing::runProgram(kProgram, {dir.file("old"), dir.file("new"), dir.file("patch")});
      return result.err == c.err && result.out.empty() ? result.status : 100;
    };
    int status = geteuid() == 0 ? testing::asNobody(body) : body();
    ASSERT_NE(status, -1) << "cannot run as an ordinary user";
    EXPECT_EQ(status, c.status) << c.name;
    EXPECT_FALSE(testing::fileExists(dir.file("new"))) << c.name;
  }
}

}  // namespace
}  // namespace drevix
