// Black-box tests of the DrevixApply program under strace: the order of its
// syncs and renames, signals that arrive at a known point of a run, and runs
// stopped at a known point while another process changes their files.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "testing/test_util.h"

extern char** environ;

namespace drevix {
namespace {

using testing::Bytes;
using testing::RunResult;

const std::string kProgram = DREVIX_APPLY_PATH;
const std::string kStrace = "/usr/bin/strace";
const std::string kSuccess = "Patch applied successfully.\n";
const std::string kUpToDate = "DrevixApply: The old file seems to already be up to date.\n";
constexpr const char* kNeedsStrace = "needs strace, allowed to trace its child (Debian package strace)";
constexpr const char* kNeedsNamespace = "needs root or a user namespace for a private mount namespace";

bool straceWorks() {
  static const bool works =
      access(kStrace.c_str(), X_OK) == 0 && testing::runProgram(kStrace, {"-o", "/dev/null", "/bin/true"}).status == 0;
  return works;
}

std::vector<std::string> linesOf(const std::string& path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::string joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& line : lines) text += line + "\n";
  return text;
}

// The index of the first line at or after `from` that matches `pattern`, or -1.
int lineMatching(const std::vector<std::string>& lines, const std::string& pattern, int from = 0) {
  std::regex re(pattern);
  for (int i = std::max(from, 0); i < static_cast<int>(lines.size()); ++i) {
    if (std::regex_search(lines[i], re)) return i;
  }
  return -1;
}

int lastLineMatching(const std::vector<std::string>& lines, const std::string& pattern) {
  int last = -1;
  for (int at = lineMatching(lines, pattern); at >= 0; at = lineMatching(lines, pattern, at + 1)) last = at;
  return last;
}

std::string escaped(const std::string& text) { return std::regex_replace(text, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)"); }

// Scratch files in /var/tmp, so that the private tmpfs over /tmp hides none,
// and a copy of the program there, since the build tree may lie under /tmp.
class TracedApply : public ::testing::Test {
 protected:
  void SetUp() override {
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

const char* kTraceSyncsAndRenames = "trace=fsync,fdatasync,rename,renameat,renameat2,write,pwrite64";

// Same file system: the temporary file is synced, renamed over the target,
// and the target's folder synced after.
TEST_F(TracedApply, SyncBeforeRenameAndFolderAfter) {
  if (!straceWorks()) GTEST_SKIP() << kNeedsStrace;
  testing::IsolatedRun run = testing::runWithPrivateTmp(
      dir_.path(), {kStrace, "-y", "-o", log_, "-e", kTraceSyncsAndRenames, program_, old_, "/tmp/dir/target", patch_},
      [] {
        if (mkdir("/tmp/dir", 0755) != 0) return false;
        testing::writeFile("/tmp/dir/target", "the existing target");
        return true;
      },
      [&] { return testing::readFile("/tmp/dir/target") == newContent_ ? "new content" : "other content"; });
  if (!run.ran()) GTEST_SKIP() << kNeedsNamespace;
  ASSERT_EQ(run.result.status, 0) << run.result.err;
  EXPECT_EQ(run.inspection, "new content");
  std::vector<std::string> log = linesOf(log_);
  int sync = lineMatching(log, R"(^f(data)?sync\(\d+</tmp/Drevix\w{6}>\)\s+= 0)");
  int rename = lineMatching(log, R"(^rename\w*\(.*"/tmp/Drevix\w{6}", \d+</tmp/dir>, "target"\)\s+= 0)");
  int folderSync = lineMatching(log, R"(^fsync\(\d+</tmp/dir>\)\s+= 0)");
  int lastWrite = lastLineMatching(log, R"(^p?write\w*\(\d+</tmp/Drevix\w{6}>)");
  ASSERT_GE(sync, 0) << "the temporary file is never synced:\n" << joined(log);
  ASSERT_GE(rename, 0);
  ASSERT_GE(folderSync, 0) << "the folder is never synced";
  EXPECT_LT(lastWrite, sync);
  EXPECT_LT(sync, rename);
  EXPECT_LT(rename, folderSync);
}

// Another file system: the copy beside the target is synced before it is
// renamed over the target, and the folder after.
TEST_F(TracedApply, CopyIsSyncedBeforeItsRename) {
  if (!straceWorks()) GTEST_SKIP() << kNeedsStrace;
  testing::IsolatedRun run = testing::runWithPrivateTmp(
      dir_.path(), {kStrace, "-y", "-o", log_, "-e", kTraceSyncsAndRenames, program_, old_, target_, patch_});
  if (!run.ran()) GTEST_SKIP() << kNeedsNamespace;
  ASSERT_EQ(run.result.status, 0) << run.result.err;
  EXPECT_EQ(testing::readFile(target_), newContent_);
  std::vector<std::string> log = linesOf(log_);
  std::string folder = escaped(targetDir_);
  int lastWrite = lastLineMatching(log, R"(^p?write\w*\(\d+<)" + folder + R"(/\.Drevix\w{6}>)");
  int sync = lineMatching(log, R"(^f(data)?sync\(\d+<)" + folder + R"(/\.Drevix\w{6}>\)\s+= 0)");
  int rename = lineMatching(log, R"(^rename\w*\(\d+<)" + folder + R"(>, "\.Drevix\w{6}", \d+<)" + folder +
                                     R"(>, "target"\)\s+= 0)");
  int folderSync = lineMatching(log, R"(^fsync\(\d+<)" + folder + R"(>\)\s+= 0)");
  ASSERT_GE(lastWrite, 0);
  ASSERT_GE(sync, 0) << "the copy is never synced:\n" << joined(log);
  ASSERT_GE(rename, 0);
  ASSERT_GE(folderSync, 0) << "the folder is never synced";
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
  std::vector<std::string> args = {"-y", "-o", log_, "-e", kTraceSyncsAndRenames, program_, old_, target_, patch_};
  auto body = [&] { return testing::runProgram(kStrace, args).status; };
  int status = geteuid() == 0 ? testing::asNobody(body) : body();
  ASSERT_NE(status, -1) << "cannot run as an ordinary user";
  ASSERT_EQ(status, 0);
  EXPECT_EQ(testing::readFile(target_), newContent_);
  std::vector<std::string> log = linesOf(log_);
  std::string target = escaped(target_);
  int lastWrite = lastLineMatching(log, R"(^p?write\w*\(\d+<)" + target + ">");
  int sync = lastLineMatching(log, R"(^f(data)?sync\(\d+<)" + target + R"(>\)\s+= 0)");
  ASSERT_GE(lastWrite, 0);
  ASSERT_GE(sync, 0) << "the rewritten target is never synced:\n" << joined(log);
  EXPECT_LT(lastWrite, sync);
  EXPECT_EQ(lineMatching(log, R"(^rename.* = 0$)"), -1) << "nothing is renamed over the target";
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
        {kStrace, "-o", "/dev/null", "-e", "trace=fsync", "-e", std::string("inject=fsync:signal=SIG") + c.name + ":when=1",
         program_, old_, target, patch_},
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

// Starts `args` under strace in the background, its standard error to
// `errPath`; returns strace's process id.
pid_t startTraced(const std::vector<std::string>& args, const std::string& errPath) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::vector<std::string> all{kStrace};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& arg : all) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, kStrace.c_str(), &actions, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// Runs the program on (old, new, patch) and stops it by SIGSTOP right after
// its `nth` open of the old file; runs `meanwhile`; lets it go on. Returns
// its exit status and standard error.
RunResult runStoppedAtOldOpen(const std::string& dir, const std::string& program, const std::string& old,
                              const std::string& newPath, const std::string& patch, int nth,
                              const std::function<void()>& meanwhile) {
  std::string log = dir + "/stop.log", err = dir + "/stop.err";
  pid_t strace = startTraced({"-f", "-o", log, "-P", old, "-e", "trace=openat", "-e",
                              "inject=openat:signal=SIGSTOP:when=" + std::to_string(nth), program, old, newPath, patch},
                             err);
  RunResult result;
  if (strace < 0) return result;
  // Wait until strace reports the program stopped (or strace has ended).
  std::regex stopped(R"(^(\d+) +--- stopped by SIGSTOP ---)");
  pid_t tracee = -1;
  int status = 0;
  while (tracee < 0 && waitpid(strace, &status, WNOHANG) == 0) {
    for (const auto& line : linesOf(log)) {
      std::smatch match;
      if (std::regex_search(line, match, stopped)) tracee = std::stoi(match[1]);
    }
    if (tracee < 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (tracee < 0) {
    ADD_FAILURE() << "the program was never stopped";
    return result;
  }
  meanwhile();
  kill(tracee, SIGCONT);
  while (waitpid(strace, &status, 0) < 0 && errno == EINTR) {
  }
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  Bytes errBytes = testing::readFile(err);
  result.err.assign(errBytes.begin(), errBytes.end());
  return result;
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
