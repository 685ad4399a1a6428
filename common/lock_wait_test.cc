/*
 * Runs lockBefore against real flock locks on a file in a temporary folder. The other holder is a
 * second open of the same path in this process, which works because flock conflicts between open
 * files, not between processes. Where a wait must end early, its deadline is 60 seconds off while
 * another thread acts after 50 ms, so a missed event shows as a wrong result instead of a hang.
 */
#include "common/lock_wait.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "common/unique_fd.h"
#include "testing/test_util.h"

namespace drevix {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// Each call makes an open file of its own; a dup would share the lock and never conflict with it.
UniqueFd openLockFile(const std::string& path) {
  return UniqueFd(open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
}

TEST(LockWait, TakesALockNobodyHoldsWithADeadlinePast) {
  testing::TempDir dir;
  UniqueFd fd = openLockFile(dir.file("lock"));
  ASSERT_TRUE(fd);
  Error error = lockBefore(fd.get(), steady_clock::now() - milliseconds(1), milliseconds(10), "lock");
  EXPECT_FALSE(error) << error.detail();
  // Held now: another open file of it cannot have it.
  UniqueFd other = openLockFile(dir.file("lock"));
  EXPECT_NE(flock(other.get(), LOCK_EX | LOCK_NB), 0);
}

TEST(LockWait, IsBusyWhileAnotherOpenFileHoldsItPastTheDeadline) {
  testing::TempDir dir;
  UniqueFd holder = openLockFile(dir.file("lock"));
  ASSERT_EQ(flock(holder.get(), LOCK_EX), 0);
  UniqueFd fd = openLockFile(dir.file("lock"));
  // Zero allows one try; 60 ms with a 10 ms poll also goes through the sleep and tries again.
  for (milliseconds wait : {milliseconds(0), milliseconds(60)}) {
    Error error = lockBefore(fd.get(), steady_clock::now() + wait, milliseconds(10), "lock");
    EXPECT_EQ(error.code(), ErrorCode::kBusy) << wait.count();
    EXPECT_EQ(error.detail(), "") << wait.count();
  }
}

TEST(LockWait, ACancelEndsTheWaitBeforeItsDeadline) {
  testing::TempDir dir;
  UniqueFd holder = openLockFile(dir.file("lock"));
  ASSERT_EQ(flock(holder.get(), LOCK_EX), 0);
  UniqueFd fd = openLockFile(dir.file("lock"));
  std::atomic<bool> cancel{false};
  std::thread cancelling([&] {
    std::this_thread::sleep_for(milliseconds(50));
    cancel = true;
  });
  // Bounded by a deadline far beyond the cancel.
  Error error =
      lockBefore(fd.get(), steady_clock::now() + std::chrono::seconds(60), milliseconds(5), "'lock'", &cancel);
  cancelling.join();
  EXPECT_EQ(error.code(), ErrorCode::kCancelled);
  EXPECT_EQ(error.detail(), "cancelled while waiting for the lock 'lock'");
}

TEST(LockWait, TakesTheLockWhenItsHolderLetsGoWithinTheWait) {
  testing::TempDir dir;
  UniqueFd holder = openLockFile(dir.file("lock"));
  ASSERT_EQ(flock(holder.get(), LOCK_EX), 0);
  UniqueFd fd = openLockFile(dir.file("lock"));
  std::thread letGo([&] {
    std::this_thread::sleep_for(milliseconds(50));
    // Closing the only descriptor of that open file drops the lock, which a later poll then takes.
    holder.reset();
  });
  // Bounded by a deadline far beyond the holder's time.
  Error error = lockBefore(fd.get(), steady_clock::now() + std::chrono::seconds(60), milliseconds(5), "lock");
  letGo.join();
  EXPECT_FALSE(error) << error.detail();
}

TEST(LockWait, TellsAFailureThatIsNotAnotherHolder) {
  // With -1 flock fails with EBADF, which must end the wait at the first try despite the distant
  // deadline.
  Error error = lockBefore(-1, steady_clock::now() + std::chrono::seconds(60), milliseconds(5), "'lock'");
  EXPECT_EQ(error.code(), ErrorCode::kCannotWrite);
  EXPECT_EQ(error.detail(), "cannot take the lock 'lock': Bad file descriptor");
}

}  // namespace
}  // namespace drevix
