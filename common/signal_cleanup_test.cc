#include "common/signal_cleanup.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <atomic>
#include <cerrno>
#include <memory>
#include <thread>
#include <vector>
#include <cstdio>
#include <functional>
#include <string>

#include "common/replace_file.h"
#include "testing/test_util.h"

namespace drevix {
namespace {

using testing::fileExists;

// Runs `body` in a forked child: handlers and records must not outlive the
// case. Returns the child's exit status, or 128 + the signal that ended it.
int inChild(const std::function<int()>& body) {
  std::fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) _exit(body());
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

bool makeFile(int dir, const char* name) {
  int fd = openat(dir, name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  return fd >= 0 && close(fd) == 0;
}

TEST(SignalCleanup, TerminatingSignalRemovesRecordedFilesAndEndsTheProcess) {
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
    testing::TempDir dir;
    std::string absolute = dir.file("absolute"), relative = dir.file("relative"), given = dir.file("given-up");
    int ended = inChild([&] {
      installSignalCleanup();
      int dirFd = open(dir.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
      OwnedTempFile first, second, third;
      {
        TerminatingSignalsBlocked blocked;
        if (!makeFile(AT_FDCWD, absolute.c_str()) || !first.own(AT_FDCWD, absolute.c_str())) return 1;
        if (!makeFile(dirFd, "relative") || !second.own(dirFd, "relative")) return 2;
        if (!makeFile(AT_FDCWD, given.c_str()) || !third.own(AT_FDCWD, given.c_str())) return 3;
      }
      third.disown();
      raise(signal);
      return 4;
    });
    EXPECT_EQ(ended, 128 + signal) << strsignal(signal);
    EXPECT_FALSE(fileExists(absolute)) << strsignal(signal);
    EXPECT_FALSE(fileExists(relative)) << strsignal(signal);
    EXPECT_TRUE(fileExists(given)) << strsignal(signal);
  }
}

// A signal that arrives while a file is being made and recorded waits for
// both; the handler then finds the file recorded.
TEST(SignalCleanup, BlockedSignalWaitsForTheRecord) {
  testing::TempDir dir;
  std::string path = dir.file("made"), marker = dir.file("marker");
  int ended = inChild([&] {
    installSignalCleanup();
    OwnedTempFile file;
    {
      TerminatingSignalsBlocked blocked;
      raise(SIGTERM);
      if (!makeFile(AT_FDCWD, path.c_str()) || !file.own(AT_FDCWD, path.c_str())) return 1;
      makeFile(AT_FDCWD, marker.c_str());
    }
    return 2;
  });
  EXPECT_EQ(ended, 128 + SIGTERM);
  EXPECT_TRUE(fileExists(marker)) << "the signal came before the scope ended";
  EXPECT_FALSE(fileExists(path));
}

// A program started with a signal ignored (by nohup, say) keeps ignoring it.
TEST(SignalCleanup, SignalIgnoredAtStartStaysIgnored) {
  testing::TempDir dir;
  std::string path = dir.file("made");
  int ended = inChild([&] {
    signal(SIGHUP, SIG_IGN);
    installSignalCleanup();
    OwnedTempFile file;
    {
      TerminatingSignalsBlocked blocked;
      if (!makeFile(AT_FDCWD, path.c_str()) || !file.own(AT_FDCWD, path.c_str())) return 1;
    }
    raise(SIGHUP);
    bool kept = fileExists(path);
    file.disown();
    return kept ? 0 : 2;
  });
  EXPECT_EQ(ended, 0);
}

// Beyond the file-size limit a write fails with EFBIG instead of the
// process dying of SIGXFSZ.
TEST(SignalCleanup, FileSizeLimitMakesAWriteFail) {
  testing::TempDir dir;
  std::string path = dir.file("big");
  int ended = inChild([&] {
    installSignalCleanup();
    rlimit limit{4096, 4096};
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) return 1;
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    char block[4096] = {};
    if (write(fd, block, sizeof block) != static_cast<ssize_t>(sizeof block)) return 2;
    return write(fd, block, sizeof block) == -1 && errno == EFBIG ? 0 : 3;
  });
  EXPECT_EQ(ended, 0);
}

TEST(OwnedTempFile, RemovedUnlessGivenUp) {
  testing::TempDir dir;
  std::string removed = dir.file("removed"), disowned = dir.file("disowned");
  {
    OwnedTempFile a, b;
    ASSERT_TRUE(makeFile(AT_FDCWD, removed.c_str()) && a.own(AT_FDCWD, removed.c_str()));
    ASSERT_TRUE(makeFile(AT_FDCWD, disowned.c_str()) && b.own(AT_FDCWD, disowned.c_str()));
    b.disown();
  }
  EXPECT_FALSE(fileExists(removed));
  EXPECT_TRUE(fileExists(disowned));

  OwnedTempFile tooLong;
  EXPECT_FALSE(tooLong.own(AT_FDCWD, std::string(PATH_MAX, 'x').c_str()));
}

bool defaultDisposition(int signal) {
  struct sigaction now {};
  return sigaction(signal, nullptr, &now) == 0 && now.sa_handler == SIG_DFL;
}

// A library user that never installs the cleanup: making, keeping and
// removing temporary files through the libraries leaves every disposition
// as it was and records nothing process-wide, while each owner still
// removes its file.
TEST(SignalCleanup, NotInstalledLeavesNoProcessState) {
  testing::TempDir dir;
  int ended = inChild([&] {
    const int signals[] = {SIGINT, SIGTERM, SIGHUP, SIGXFSZ};
    for (int signal : signals) {
      if (!defaultDisposition(signal)) return 1;
    }
    int dirFd = open(dir.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    {
      OwnedTempFile made, owned;
      int fd = made.create(dirFd, "made", O_WRONLY | O_CLOEXEC, 0600);
      if (fd < 0 || close(fd) != 0) return 2;
      if (!makeFile(dirFd, "owned") || !owned.own(dirFd, "owned")) return 3;
      ReplaceFile replaced(dirFd, "replaced", "replaced");
      if (replaced.create([](int attempt) { return ".side" + std::to_string(attempt); }, O_WRONLY | O_CLOEXEC, 0600)) {
        return 4;
      }
      ReplaceFile abandoned(dirFd, "abandoned", "abandoned");
      if (abandoned.create([](int) { return std::string(".gone"); }, O_WRONLY | O_CLOEXEC, 0600)) return 5;
      if (recordedTempFiles() != 0) return 6;
      if (replaced.replace()) return 7;
      if (!fileExists(dir.file(".gone")) || !fileExists(dir.file("made"))) return 8;
    }
    for (int signal : signals) {
      if (!defaultDisposition(signal)) return 9;
    }
    if (signalCleanupInstalled() || recordedTempFiles() != 0) return 10;
    return 0;
  });
  EXPECT_EQ(ended, 0);
  EXPECT_TRUE(fileExists(dir.file("replaced")));
  for (const char* removed : {"made", "owned", ".side0", ".gone"})
    EXPECT_FALSE(fileExists(dir.file(removed))) << removed;
}

// Installed, the same files are recorded until they are put in place or
// removed.
TEST(SignalCleanup, InstalledRecordsEachOwnedFile) {
  testing::TempDir dir;
  int ended = inChild([&] {
    installSignalCleanup();
    if (!signalCleanupInstalled() || defaultDisposition(SIGTERM)) return 1;
    int dirFd = open(dir.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ReplaceFile replaced(dirFd, "replaced", "replaced");
    if (replaced.create([](int attempt) { return ".side" + std::to_string(attempt); }, O_WRONLY | O_CLOEXEC, 0600)) {
      return 2;
    }
    if (recordedTempFiles() != 1) return 3;
    if (replaced.replace()) return 4;
    return recordedTempFiles() == 0 ? 0 : 5;
  });
  EXPECT_EQ(ended, 0);
}

// There is no fixed number of records: files owned from several threads at
// once, far more than a run of one program makes, are all removed by a
// terminating signal, and none that was given up is.
TEST(SignalCleanup, ManyFilesFromManyThreadsAreAllRemoved) {
  constexpr int kThreads = 4, kFilesEach = 40;
  testing::TempDir dir;
  int ended = inChild([&] {
    installSignalCleanup();
    std::vector<std::unique_ptr<OwnedTempFile>> owners(kThreads * kFilesEach);
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kFilesEach; ++i) {
          auto& owner = owners[t * kFilesEach + i];
          owner = std::make_unique<OwnedTempFile>();
          std::string path = dir.file(std::to_string(t) + "-" + std::to_string(i));
          int fd = owner->create(AT_FDCWD, path.c_str(), O_WRONLY | O_CLOEXEC, 0600);
          if (fd < 0) ++failures;
          close(fd);
          if (i % 10 == 9) owner->disown();  // kept on purpose
        }
      });
    }
    for (std::thread& thread : threads) thread.join();
    if (failures != 0) return 1;
    raise(SIGTERM);
    return 2;
  });
  EXPECT_EQ(ended, 128 + SIGTERM);
  int left = 0;
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kFilesEach; ++i) {
      bool kept = i % 10 == 9;
      EXPECT_EQ(fileExists(dir.file(std::to_string(t) + "-" + std::to_string(i))), kept) << t << "-" << i;
      left += kept ? 1 : 0;
    }
  }
  EXPECT_EQ(left, kThreads * kFilesEach / 10);
}

}  // namespace
}  // namespace drevix
