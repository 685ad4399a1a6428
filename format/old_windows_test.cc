#include "format/old_windows.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <random>

#include "common/unique_fd.h"
#include "testing/test_util.h"

namespace drevix {
namespace {

using testing::Bytes;

// Runs of every kind, at random positions and lengths, inside, across and
// outside the old content, add exactly what the content held whole adds,
// whatever the window size and however often windows are refilled.
TEST(OldWindows, AddsWhatTheWholeContentAdds) {
  testing::TempDir dir;
  for (int64_t size : {int64_t{1}, int64_t{100}, int64_t{4096}, int64_t{70001}}) {
    Bytes old = testing::randomBytes(static_cast<size_t>(size), static_cast<uint64_t>(size));
    testing::writeFile(dir.file("old"), old);
    UniqueFd fd(open(dir.file("old").c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(fd);
    for (int64_t windowSize : {int64_t{1}, int64_t{7}, int64_t{4096}, OldWindows::kWindowSize}) {
      OldWindows windows(fd.get(), size, "old", windowSize, 4);
      ASSERT_TRUE(windows.allocate().ok());
      OldBytes whole(old.data(), size);
      std::mt19937_64 random(static_cast<uint64_t>(size * 31 + windowSize));
      for (int run = 0; run < 300; ++run) {
        int64_t length = static_cast<int64_t>(random() % 9000) + 1;
        int64_t position;
        switch (run % 4) {
          case 0: position = static_cast<int64_t>(random() % static_cast<uint64_t>(size)); break;
          case 1: position = -static_cast<int64_t>(random() % 10000); break;
          case 2: position = size - static_cast<int64_t>(random() % 100); break;
          default: position = run % 8 == 3 ? INT64_MIN + 5 : INT64_MAX - 5;
        }
        Bytes expected = testing::randomBytes(static_cast<size_t>(length), static_cast<uint64_t>(run));
        Bytes got = expected;
        ASSERT_TRUE(whole.addTo(expected.data(), length, position).ok());
        Error error = windows.addTo(got.data(), length, position);
        ASSERT_TRUE(error.ok()) << error.detail();
        ASSERT_EQ(got, expected) << "size " << size << ", window " << windowSize << ", run at " << position << "+"
                                 << length;
      }
    }
  }
}

// Forward runs read each window once; the least recently used one goes.
TEST(OldWindows, ReadsForwardRunsOnce) {
  testing::TempDir dir;
  Bytes old = testing::randomBytes(10 * 4096, 3);
  testing::writeFile(dir.file("old"), old);
  UniqueFd fd(open(dir.file("old").c_str(), O_RDONLY | O_CLOEXEC));
  OldWindows windows(fd.get(), static_cast<int64_t>(old.size()), "old", 4096, 4);
  ASSERT_TRUE(windows.allocate().ok());
  Bytes out(1000);
  for (int64_t position = 0; position < static_cast<int64_t>(old.size()); position += 1000) {
    ASSERT_TRUE(windows.addTo(out.data(), 1000, position).ok());
  }
  EXPECT_EQ(windows.loads(), 10u);
  // A jump back into a window still held costs no read.
  ASSERT_TRUE(windows.addTo(out.data(), 1000, 7 * 4096).ok());
  EXPECT_EQ(windows.loads(), 10u);
  ASSERT_TRUE(windows.addTo(out.data(), 1000, 0).ok());
  EXPECT_EQ(windows.loads(), 11u);
}

// A file that became shorter after it was checked changed under the
// application: the entry is not for it any more. A descriptor that cannot
// be read is a file that cannot be read.
TEST(OldWindows, ShortenedOrUnreadableFile) {
  testing::TempDir dir;
  testing::writeFile(dir.file("old"), testing::randomBytes(5000, 4));
  UniqueFd fd(open(dir.file("old").c_str(), O_RDONLY | O_CLOEXEC));
  OldWindows windows(fd.get(), 5000, "old", 1024);
  ASSERT_TRUE(windows.allocate().ok());
  Bytes out(100);
  ASSERT_TRUE(windows.addTo(out.data(), 100, 0).ok());
  ASSERT_EQ(truncate(dir.file("old").c_str(), 3000), 0);
  Error error = windows.addTo(out.data(), 100, 4000);
  EXPECT_EQ(error.code(), ErrorCode::kEntryMismatch);
  EXPECT_EQ(error.detail(), "old changed while it was read");

  UniqueFd writeOnly(open(dir.file("old").c_str(), O_WRONLY | O_CLOEXEC));
  OldWindows unreadable(writeOnly.get(), 3000, "old", 1024);
  ASSERT_TRUE(unreadable.allocate().ok());
  error = unreadable.addTo(out.data(), 100, 0);
  EXPECT_EQ(error.code(), ErrorCode::kOldUnreadable);
  EXPECT_EQ(error.detail(), "cannot read old: Bad file descriptor");
}

}  // namespace
}  // namespace drevix
