// Black-box tests of the DrevixApply program under strace: the order of its
// syncs and renames, signals that arrive at a known point of a run, and runs
// stopped at a known point while another process changes their files.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "applier/overlap.h"
#include "testing/patch_fixtures.h"
#include "testing/test_util.h"
#include "testing/traced_run.h"

namespace drevix {
namespace {

using testing::Bytes;
using testing::RunResult;
using testing::kStrace;
using testing::linesOf;
using testing::straceWorks;

const std::string kProgram = DREVIX_APPLY_PATH;
const std::string kSuccess = "Patch applied successfully.\n";
const std::string kUpToDate = "DrevixApply: The old file seems to already be up to date.\n";
const std::string kWriteNew = "DrevixApply: Error in writing out new file.\n";
constexpr const char* kNeedsStrace = "needs strace, allowed to trace its child (Debian package strace)";
constexpr const char* kNeedsNamespace = "needs root or a user namespace for a private mount namespace";

// One line of `strace -y` output: "name(argument, ...) = result", where a
// descriptor argument reads "3</path/it/names>".
struct Call {
  std::string name;
  std::vector<std::string> args;
  std::string result;

  // The path behind descriptor argument `i`, or "".
  std::string pathOf(size_t i) const {
    if (i >= args.size()) return "";
    size_t open = args[i].find('<');
    if (open == std::string::npos || args[i].back() != '>') return "";
    return args[i].substr(open + 1, args[i].size() - open - 2);
  }
  bool isSyncOf(const std::function<bool(const std::string&)>& file) const {
    return (name == "fsync" || name == "fdatasync") && result == "0" && file(pathOf(0));
  }
  bool isWriteTo(const std::function<bool(const std::string&)>& file) const {
    if (name == "copy_file_range") return file(pathOf(2));  // the kernel's copy writes its third argument
    return (name == "write" || name == "pwrite64") && file(pathOf(0));
  }
};

Call parseCall(std::string line) {
  Call call;
  // Traced with -f, each line begins with the thread's id.
  size_t digits = line.find_first_not_of("0123456789");
  if (digits != 0 && digits != std::string::npos && line[digits] == ' ') {
    line.erase(0, line.find_first_not_of(' ', digits));
  }
  size_t open = line.find('('), equals = line.rfind(" = ");
  if (open == std::string::npos || equals == std::string::npos) return call;
  call.name = line.substr(0, open);
  call.result = line.substr(equals + 3);
  size_t close = line.find_last_of(')', equals);
  std::string args = line.substr(open + 1, close == std::string::npos ? 0 : close - open - 1);
  // Split at the commas outside quoted strings and brackets.
  std::string current;
  bool quoted = false;
  int depth = 0;
  for (size_t i = 0; i < args.size(); ++i) {
    char c = args[i];
    if (quoted && c == '\\' && i + 1 < args.size()) {
      current += c;
      current += args[++i];
      continue;
    }
    if (c == '"') quoted = !quoted;
    if (!quoted && (c == '[' || c == '{' || c == '<')) ++depth;
    if (!quoted && (c == ']' || c == '}' || c == '>')) --depth;
    if (!quoted && depth == 0 && c == ',') {
      call.args.push_back(current);
      current.clear();
      if (i + 1 < args.size() && args[i + 1] == ' ') ++i;
      continue;
    }
    current += c;
  }
  if (!current.empty()) call.args.push_back(current);
  return call;
}

std::vector<Call> callsIn(const std::string& log) {
  std::vector<Call> calls;
  for (const auto& line : linesOf(log)) calls.push_back(parseCall(line));
  return calls;
}

std::string shown(const std::vector<Call>& calls) {
  std::string text;
  for (const Call& call : calls) {
    if (call.name.find("write") == std::string::npos) text += call.name + " " + call.pathOf(0) + " = " + call.result + "\n";
  }
  return text;
}

int firstCall(const std::vector<Call>& calls, const std::function<bool(const Call&)>& matches) {
  for (size_t i = 0; i < calls.size(); ++i) {
    if (matches(calls[i])) return static_cast<int>(i);
  }
  return -1;
}

int lastCall(const std::vector<Call>& calls, const std::function<bool(const Call&)>& matches) {
  for (size_t i = calls.size(); i-- > 0;) {
    if (matches(calls[i])) return static_cast<int>(i);
  }
  return -1;
}

bool isTempFile(const std::string& path) { return path.starts_with("/tmp/Drevix") && path.size() == 17; }

// A copy beside a target in `folder`: folder/.DrevixXXXXXX.
std::function<bool(const std::string&)> isCopyIn(const std::string& folder) {
  return [folder](const std::string& path) {
    return path.starts_with(folder + "/.Drevix") && path.size() == folder.size() + 14;
  };
}

std::function<bool(const std::string&)> is(const std::string& expected) {
  return [expected](const std::string& path) { return path == expected; };
}

std::string unquoted(const std::string& text) {
  return text.size() >= 2 && text.front() == '"' ? text.substr(1, text.size() - 2) : text;
}

// strace and its options, then the program. A sanitizer build's leak check
// cannot work under a tracer, so it is turned off in the traced program.
std::vector<std::string> traced(std::vector<std::string> options, const std::vector<std::string>& program) {
  options.insert(options.begin(), {kStrace, "-E", "LSAN_OPTIONS=detect_leaks=0"});
  options.insert(options.end(), program.begin(), program.end());
  return options;
}

// Scratch files in /var/tmp, so that the private tmpfs over /tmp hides none,
// and a copy of the program there, since the build tree may lie under /tmp.
// The old file is smaller than those whose lookup and application overlap,
// so that the program opens it for the lookup, then for the application.
class TracedApply : public ::testing::Test {
 protected:
  void SetUp() override {
    static_assert(300000 < kOverlapFrom);
    oldContent_ = testing::randomBytes(300000, 61);
    newContent_ = oldContent_;
    newContent_.insert(newContent_.begin() + 500, 2000, 'n');
    testing::writeFile(old_, oldContent_);
    testing::writeFile(patch_, testing::patchFileOf({testing::entryBytes(
                                   oldContent_, newContent_, testing::positionalDelta(oldContent_, newContent_))}));
    ASSERT_EQ(mkdir(targetDir_.c_str(), 0755), 0);
    testing::writeFile(target_, "the existing target");
    std::filesystem::copy_file(kProgram, program_);
  }

  // Lists the target's folder as "name:content|..." from inside a namespace.
  std::function<std::string()> listTargetDir(const std::string& dirPath) const {
    return [dirPath] {
      std::string seen;
      for (const auto& entry : std::filesystem::directory_iterator(dirPath)) {
        Bytes content = testing::readFile(entry.path());
        seen += entry.path().filename().string() + ":" + std::string(content.begin(), content.end()) + "|";
      }
      return seen;
    };
  }

  testing::TempDir dir_{"/var/tmp"};
  std::string program_ = dir_.file("DrevixApply");
  std::string old_ = dir_.file("old");
  std::string patch_ = dir_.file("patch");
  std::string log_ = dir_.file("strace.log");
  std::string targetDir_ = dir_.file("target-dir");
  std::string target_ = targetDir_ + "/target";
  Bytes oldContent_, newContent_;
};

// The new content is written on a second thread, hence -f.
const char* kTraceSyncsAndRenames = "trace=fsync,fdatasync,rename,renameat,renameat2,write,pwrite64,copy_file_range";

// Same file system: the temporary file is synced, renamed over the target,
// and the target's folder synced after.
TEST_F(TracedApply, SyncBeforeRenameAndFolderAfter) {
  if (!straceWorks()) GTEST_SKIP() << kNeedsStrace;
  testing::IsolatedRun run = testing::runWithPrivateTmp(
      dir_.path(), traced({"-f", "-y", "-o", log_, "-e", kTraceSyncsAndRenames}, {program_, old_, "/tmp/dir/target", patch_}),
      [] {
        if (mkdir("/tmp/dir", 0755) != 0) return false;
        testing::writeFile("/tmp/dir/target", "the existing target");
        return true;
      },
      [&] { return testing::readFile("/tmp/dir/target") == newContent_ ? "new content" : "other content"; });
  if (!run.ran()) GTEST_SKIP() << kNeedsNamespace;
  ASSERT_EQ(run.result.status, 0) << run.result.err;
  EXPECT_EQ(run.inspection, "new content");
  std::vector<Call> calls = callsIn(log_);
  int lastWrite = lastCall(calls, [](const Call& c) { return c.isWriteTo(isTempFile); });
  int sync = firstCall(calls, [](const Call& c) { return c.isSyncOf(isTempFile); });
  int rename = firstCall(calls, [](const Call& c) {
    return c.name.starts_with("rename") && c.result == "0" && c.args.size() >= 4 && isTempFile(unquoted(c.args[1])) &&
           c.pathOf(2) == "/tmp/dir" && c.args[3] == "\"target\"";
  });
  int folderSync = firstCall(calls, [](const Call& c) { return c.isSyncOf(is("/tmp/dir")); });
  ASSERT_GE(lastWrite, 0);
  ASSERT_GE(sync, 0) << "the temporary file is never synced:\n" << shown(calls);
  ASSERT_GE(rename, 0) << shown(calls);
  ASSERT_GE(folderSync, 0) << "the folder is never synced:\n" << shown(calls);
  EXPECT_LT(lastWrite, sync);
  EXPECT_LT(sync, rename);
  EXPECT_LT(rename, folderSync);
}

// Another file system: the copy beside the target is synced before it is
// renamed over the target, and the folder after.
TEST_F(TracedApply, CopyIsSyncedBeforeItsRename) {
  if (!straceWorks()) GTEST_SKIP() << kNeedsStrace;
  testing::IsolatedRun run = testing::runWithPrivateTmp(
      dir_.path(), traced({"-f", "-y", "-o", log_, "-e", kTraceSyncsAndRenames}, {program_, old_, target_, patch_}));
  if (!run.ran()) GTEST_SKIP() << kNeedsNamespace;
  ASSERT_EQ(run.result.status, 0) << run.result.err;
  EXPECT_EQ(testing::readFile(target_), newContent_);
  std::vector<Call> calls = callsIn(log_);
  auto isCopy = isCopyIn(targetDir_);
  std::string folder = targetDir_;
  int lastWrite = lastCall(calls, [&](const Call& c) { return c.isWriteTo(isCopy); });
  int sync = firstCall(calls, [&](const Call& c) { return c.isSyncOf(isCopy); });
  int rename = firstCall(calls, [&](const Call& c) {
    return c.name.starts_with("rename") && c.result == "0" && c.args.size() >= 4 && c.pathOf(0) == folder &&
           isCopy(folder + "/" + unquoted(c.args[1])) && c.pathOf(2) == folder && c.args[3] == "\"target\"";
  });
  int folderSync = firstCall(calls, [&](const Call& c) { return c.isSyncOf(is(folder)); });
  ASSERT_GE(lastWrite, 0) << shown(calls);
  ASSERT_GE(sync, 0) << "the copy is never synced:\n" << shown(calls);
  ASSERT_GE(rename, 0) << shown(calls);
  ASSERT_GE(folderSync, 0) << "the folder is never synced:\n" << shown(calls);
  EXPECT_LT(lastWrite, sync);
  EXPECT_LT(sync, rename);
  EXPECT_LT(rename, folderSync);
}

// The last resort, a rewrite in place (an ordinary user in a folder that
// refuses new files), ends with a sync of the target.
TEST_F(TracedApply, RewriteInPlaceEndsWithASync) {
  if (!straceWorks()) GTEST_SKIP() << kNeedsStrace;
  chmod(dir_.path().c_str(), 0777);
  chmod(old_.c_str(), 0644);
  chmod(patch_.c_str(), 0644);
  chmod(target_.c_str(), 0666);
  chmod(targetDir_.c_str(), 0555);
  std::vector<std::string> command =
      traced({"-f", "-y", "-o", log_, "-e", kTraceSyncsAndRenames}, {program_, old_, target_, patch_});
  auto body = [&] {
    return testing::runProgram(command.front(), std::vector<std::string>(command.begin() + 1, command.end())).status;
  };
  int status = geteuid() == 0 ? testing::asNobody(body) : body();
  ASSERT_NE(status, -1) << "cannot run as an ordinary user";
  ASSERT_EQ(status, 0);
  EXPECT_EQ(testing::readFile(target_), newContent_);
  std::vector<Call> calls = callsIn(log_);
  auto isTarget = is(target_);
  int lastWrite = lastCall(calls, [&](const Call& c) { return c.isWriteTo(isTarget); });
  int sync = lastCall(calls, [&](const Call& c) { return c.isSyncOf(isTarget); });
  ASSERT_GE(lastWrite, 0) << shown(calls);
  ASSERT_GE(sync, 0) << "the rewritten target is never synced:\n" << shown(calls);
  EXPECT_LT(lastWrite, sync);
  EXPECT_EQ(firstCall(calls, [](const Call& c) { return c.name.starts_with("rename") && c.result == "0"; }), -1)
      << "nothing is renamed over the target";
}

// The folder's sync after the rename fails: the new file is in place, but a
// crash could still bring the old one back, so the run reports a failure to
// write, as for a failed sync of the file itself.
TEST_F(TracedApply, FailedSyncOfTheFolderIsReported) {
  if (!straceWorks()) GTEST_SKIP() << kNeedsStrace;
  for (bool sameFileSystem : {true, false}) {
    SCOPED_TRACE(sameFileSystem ? "renamed from /tmp" : "copied beside the target");
    std::string target = sameFileSystem ? "/tmp/dir/target" : target_;
    std::string targetDir = sameFileSystem ? "/tmp/dir" : targetDir_;
    testing::IsolatedRun run = testing::runWithPrivateTmp(
        dir_.path(),
        traced({"-o", "/dev/null", "-P", targetDir, "-e", "trace=fsync,fdatasync", "-e",
                "inject=fsync,fdatasync:error=EIO"},
               {program_, old_, target, patch_}),
        [&] {
          if (sameFileSystem) mkdir("/tmp/dir", 0755);
          testing::writeFile(target, "the existing target");
          return true;
        },
        [&] {
          std::string seen;
          for (const auto& entry : std::filesystem::directory_iterator(targetDir)) {
            seen += entry.path().filename().string();
            seen += testing::readFile(entry.path()) == newContent_ ? ":new|" : ":other|";
          }
          return seen;
        });
    if (!run.ran()) GTEST_SKIP() << kNeedsNamespace;
    EXPECT_EQ(run.result.err, kWriteNew);
    EXPECT_EQ(run.result.status, 10);
    EXPECT_EQ(run.inspection, "target:new|");
    std::vector<std::string> expectedInTmp;
    if (sameFileSystem) expectedInTmp.push_back("dir");
    EXPECT_EQ(run.leftInTmp, expectedInTmp);
  }
}

// A terminating signal that arrives while the copy beside the target is
// being synced: the temporary file and the copy are removed, the target is
// untouched, and the process ends by that signal.
TEST_F(TracedApply, SignalsRemoveTheTemporaryFiles) {
  if (!straceWorks()) GTEST_SKIP() << kNeedsStrace;
  struct Case {
    const char* name;
    int signal;
    bool sameFileSystem;  // the target under the private /tmp: only the temporary file exists
  };
  const Case cases[] = {
      {"INT", SIGINT, false}, {"TERM", SIGTERM, false}, {"HUP", SIGHUP, false}, {"TERM", SIGTERM, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("SIG") + c.name + (c.sameFileSystem ? " before the rename" : " while copying"));
    std::string target = c.sameFileSystem ? "/tmp/dir/target" : target_;
    std::string targetDir = c.sameFileSystem ? "/tmp/dir" : targetDir_;
    testing::IsolatedRun run = testing::runWithPrivateTmp(
        dir_.path(),
        traced({"-o", "/dev/null", "-e", "trace=fsync", "-e",
                std::string("inject=fsync:signal=SIG") + c.name + ":when=1"},
               {program_, old_, target, patch_}),
        [&] {
          if (c.sameFileSystem) mkdir("/tmp/dir", 0755);
          testing::writeFile(target, "the existing target");
          return true;
        },
        listTargetDir(targetDir));
    if (!run.ran()) GTEST_SKIP() << kNeedsNamespace;
    EXPECT_EQ(run.result.status, 128 + c.signal);
    EXPECT_EQ(run.result.err, "");
    std::vector<std::string> expectedInTmp;
    if (c.sameFileSystem) expectedInTmp.push_back("dir");
    EXPECT_EQ(run.leftInTmp, expectedInTmp);
    EXPECT_EQ(run.inspection, "target:the existing target|");
  }
}

// Runs the program on (old, new, patch) and stops it by SIGSTOP right after
// its `nth` open of the old file; runs `meanwhile`; lets it go on. Returns
// its exit status and standard error.
RunResult runStoppedAtOldOpen(const std::string& dir, const std::string& program, const std::string& old,
                              const std::string& newPath, const std::string& patch, int nth,
                              const std::function<void()>& meanwhile) {
  return testing::runStoppedAt(dir, {program, old, newPath, patch}, "openat", nth, old, meanwhile);
}

// Two runs on the same file at once: the second one's lookup has found the
// entry, then the first puts the new content in place before the second
// reads the file again. The second reports the file up to date.
TEST_F(TracedApply, RunThatFindsTheFileAlreadyUpdatedReportsUpToDate) {
  if (!straceWorks()) GTEST_SKIP() << kNeedsStrace;
  RunResult first;
  RunResult second = runStoppedAtOldOpen(dir_.path(), program_, old_, old_, patch_, 1,
                                         [&] { first = testing::runProgram(program_, {old_, old_, patch_}); });
  EXPECT_EQ(first.err, kSuccess);
  EXPECT_EQ(first.status, 0);
  EXPECT_EQ(second.err, kUpToDate);
  EXPECT_EQ(second.status, 0);
  EXPECT_EQ(testing::readFile(old_), newContent_);
}

// The owner, group and mode come from the file that was read, even when its
// name leads elsewhere by the time the new file is made.
TEST_F(TracedApply, ModeComesFromTheFileThatWasRead) {
  if (!straceWorks()) GTEST_SKIP() << kNeedsStrace;
  chmod(old_.c_str(), 0741);
  std::string newPath = dir_.file("new");
  RunResult result = runStoppedAtOldOpen(dir_.path(), program_, old_, newPath, patch_, 2, [&] {
    std::string other = dir_.file("other");
    testing::writeFile(other, "another file under the old file's name");
    chmod(other.c_str(), 0600);
    ASSERT_EQ(std::rename(other.c_str(), old_.c_str()), 0);
  });
  EXPECT_EQ(result.err, kSuccess);
  EXPECT_EQ(result.status, 0);
  struct stat status;
  ASSERT_EQ(stat(newPath.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0741u);
  EXPECT_EQ(testing::readFile(newPath), newContent_);
}

}  // namespace
}  // namespace drevix

namespace drevix {
namespace {

// The old file changes once the lookup has digested it, before the
// application reads it: the application does not digest it again when it
// keeps its stamp, so a change must show in the stamp. The target is left
// as it was.
TEST_F(TracedApply, OldFileChangedAfterTheLookup) {
  if (!straceWorks()) GTEST_SKIP() << kNeedsStrace;
  const std::string kCorrupt = "DrevixApply: Specified patch file is corrupt.\n";
  Bytes otherContent = oldContent_;
  otherContent[otherContent.size() / 2] ^= 0x55;
  const struct {
    const char* name;
    std::function<void(const std::string&)> change;
  } cases[] = {
      {"truncated", [](const std::string& old) { ASSERT_EQ(truncate(old.c_str(), 1000), 0); }},
      {"rewritten in place with other content of the same size",
       [&](const std::string& old) {
         int fd = open(old.c_str(), O_WRONLY | O_CLOEXEC);
         ASSERT_GE(fd, 0);
         ASSERT_EQ(pwrite(fd, otherContent.data(), otherContent.size(), 0), static_cast<ssize_t>(otherContent.size()));
         close(fd);
       }},
  };
  std::string target = dir_.file("target");
  for (const auto& c : cases) {
    testing::writeFile(old_, oldContent_);
    testing::writeFile(target, "the existing target");
    RunResult result =
        runStoppedAtOldOpen(dir_.path(), program_, old_, target, patch_, 2, [&] { c.change(old_); });
    EXPECT_EQ(result.err, kCorrupt) << c.name;
    EXPECT_EQ(result.status, 2) << c.name;
    EXPECT_EQ(testing::readFile(target), testing::bytesOf("the existing target")) << c.name;
  }
}

}  // namespace
}  // namespace drevix
