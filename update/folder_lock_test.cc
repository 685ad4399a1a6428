/*
 * Tests the folder lock on real files in a temporary folder: rival holds within one process, a
 * holder in a child process that gets killed, and names that must be refused. The folder "app" is
 * never created, only locked, and lockFile_ spells out where its lock file must appear.
 */
#include "update/folder_lock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "common/directory.h"
#include "testing/test_util.h"

namespace drevix::update {
namespace {

using testing::TempDir;

class FolderLockTest : public ::testing::Test {
 protected:
  // Declared first, because the two members below are built from its path.
  TempDir dir_;
  FolderPath app_{dir_.path(), "app"};
  std::string lockFile_ = dir_.file(".app.drevix-lock");
};

// Rivals within one process do conflict: flock belongs to the open file description, and each
// lockFolder call opens the file anew.
TEST_F(FolderLockTest, OneRunHoldsAFolderAtATime) {
  auto first = std::make_unique<FolderLock>();
  ASSERT_TRUE(lockFolder(app_, {}, *first).ok());
  EXPECT_TRUE(first->held());
  // Refusing at once and giving up after 50 ms must both end in kBusy, as the first hold lasts
  // through the loop.
  for (const LockWait& wait : {LockWait{}, LockWait{true, std::chrono::milliseconds(50)}}) {
    FolderLock second;
    Error busy = lockFolder(app_, wait, second);
    EXPECT_EQ(busy.code(), ErrorCode::kBusy);
    EXPECT_EQ(busy.detail(), "another run is updating " + app_.full() + " (it holds " + lockFile_ + ")");
    EXPECT_FALSE(second.held());
  }
  FolderLock other;
  EXPECT_TRUE(lockFolder(FolderPath{dir_.path(), "other"}, {}, other).ok());
  // Ends the hold but leaves the file, so the next call takes the path where the lock file is
  // found, not made.
  first.reset();
  FolderLock again;
  EXPECT_TRUE(lockFolder(app_, {}, again).ok());
  // Beside the folders, which need not exist; nothing written into them.
  EXPECT_EQ(sortedNames(dir_.path()), (std::vector<std::string>{".app.drevix-lock", ".other.drevix-lock"}));
  struct stat status;
  ASSERT_EQ(stat(lockFile_.c_str(), &status), 0);
  EXPECT_EQ(status.st_size, 0);
  EXPECT_EQ(status.st_mode & 07777, 0600u);
}

// SIGKILL lets no destructor run; the lock goes because the kernel closes the dead process's
// descriptors.
TEST_F(FolderLockTest, AKilledRunLetsTheFolderGo) {
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  // The child leaves by _exit only, so it never runs the fixture's cleanup on the folder the
  // parent still uses.
  if (child == 0) {
    FolderLock lock;
    if (!lockFolder(app_, {}, lock).ok()) _exit(1);
    char byte = 'r';
    if (write(ready[1], &byte, 1) != 1) _exit(2);
    pause();
    _exit(0);
  }
  // With the parent's write end closed, a child that exits early makes the read return 0 instead
  // of blocking forever.
  close(ready[1]);
  char byte;
  ASSERT_EQ(read(ready[0], &byte, 1), 1);
  close(ready[0]);
  FolderLock lock;
  EXPECT_EQ(lockFolder(app_, {}, lock).code(), ErrorCode::kBusy);
  kill(child, SIGKILL);
  int status = 0;
  // kill only sends the signal; once the child is reaped, its descriptors are closed and the lock
  // is free.
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(lockFolder(app_, {}, lock).ok());
}

// What another user may leave under the lock's name in a parent anyone
// may write is never taken as the lock, nor written through.
TEST_F(FolderLockTest, RefusesNamesThatAreNotThisUsersLock) {
  const std::string target = dir_.file("target");
  testing::writeFile(target, "keep\n");
  struct Case {
    const char* what;
    std::function<void()> make;
    std::string said;
  } cases[] = {
      {"a symbolic link", [&] { ASSERT_EQ(symlink(target.c_str(), lockFile_.c_str()), 0); },
       " is a symbolic link, not a lock; remove it"},
      {"a folder", [&] { ASSERT_EQ(mkdir(lockFile_.c_str(), 0700), 0); },
       " is not this user's lock: it is not a file; remove it"},
      {"a second name of a file", [&] { ASSERT_EQ(link(target.c_str(), lockFile_.c_str()), 0); },
       " is not this user's lock: it has other names; remove it"},
      {"a file others may write",
       [&] {
         testing::writeFile(lockFile_, "");
         // Set by chmod because the umask can strip these bits from a file as it is made.
         ASSERT_EQ(chmod(lockFile_.c_str(), 0622), 0);
       },
       " is not this user's lock: it may be written by other users; remove it"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.make();
    FolderLock lock;
    Error refused = lockFolder(app_, {}, lock);
    EXPECT_EQ(refused.code(), ErrorCode::kFolderRefused);
    EXPECT_EQ(refused.detail(), lockFile_ + c.said);
    EXPECT_FALSE(lock.held());
    EXPECT_EQ(testing::readFile(target), testing::bytesOf("keep\n"));
    // Frees the name for the next case; for both kinds of link this removes the link and leaves
    // the target.
    std::filesystem::remove(lockFile_);
  }
  // The rest needs a file owned by another user, which takes root to arrange.
  if (geteuid() != 0) return;
  // Another user's file, in a parent that anyone may write (as /tmp).
  ASSERT_EQ(chmod(dir_.path().c_str(), 01777), 0);
  ASSERT_EQ(testing::asNobody([&] { return open(lockFile_.c_str(), O_CREAT | O_WRONLY, 0600) >= 0 ? 0 : 1; }), 0);
  FolderLock lock;
  Error refused = lockFolder(app_, {}, lock);
  EXPECT_EQ(refused.code(), ErrorCode::kFolderRefused);
  EXPECT_NE(refused.detail().find(" is not this user's lock: it belongs to user "), std::string::npos)
      << refused.detail();
}

}  // namespace
}  // namespace drevix::update
