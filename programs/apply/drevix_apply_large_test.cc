// Black-box tests of DrevixApply on an entry of a size that does not fit
// the memory the program is given: the content is never held whole.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "common/read_at.h"
#include "common/unique_fd.h"
#include "testing/large_entry.h"
#include "testing/test_util.h"

namespace drevix {
namespace {

using testing::Bytes;

const std::string kProgram = DREVIX_APPLY_PATH;
constexpr int64_t kSize = testing::LargeEntry::kSize;
constexpr int64_t kMarkEvery = testing::LargeEntry::kMarkEvery;
constexpr size_t kAddressSpaceKiB = 96 * 1024;

// What a terminal shows of a run that ends in `message`: maybe progress
// lines, each rewritten in place and blanked out before the message.
void expectProgressThen(const std::string& shown, const std::string& message) {
  ASSERT_GE(shown.size(), message.size());
  ASSERT_EQ(shown.substr(shown.size() - message.size()), message);
  std::string progress = shown.substr(0, shown.size() - message.size());
  for (size_t at = 0; at < progress.size();) {
    size_t next = progress.find('\r', at + 1);
    std::string piece = progress.substr(at, next == std::string::npos ? std::string::npos : next - at);
    bool blank = piece.find_first_not_of("\r ") == std::string::npos;
    bool line = piece.starts_with("\rDrevixApply: ") && piece.ends_with(" MiB rebuilt");
    EXPECT_TRUE(blank || line) << "unexpected on the terminal: " << piece;
    at = next == std::string::npos ? progress.size() : next;
  }
  if (!progress.empty()) {
    EXPECT_EQ(progress.back(), '\r') << "the progress line is not blanked out";
  }
}

// 1 GiB rebuilt by a program whose whole address space is a tenth of that,
// with its progress on a terminal.
TEST(DrevixApplyLarge, RoundTripInAnAddressSpaceFarBelowTheSize) {
  if (testing::kUnderAddressSanitizer) GTEST_SKIP() << "the sanitizer reserves terabytes of address space";
  testing::TempDir dir("/var/tmp");
  if (!testing::hasRoomFor(dir.path(), static_cast<uint64_t>(kSize) * 5 / 2)) {
    GTEST_SKIP() << "needs 2.5 GiB free in /var/tmp for a new file of 1 GiB";
  }
  testing::LargeEntry entry(dir);
  ASSERT_NO_FATAL_FAILURE(entry.write());
  std::string target = dir.file("new");
  testing::RunOptions onTerminal;
  onTerminal.stderrOnTerminal = true;

  testing::RunResult run =
      testing::runInAddressSpace(kAddressSpaceKiB, kProgram, {entry.old(), target, entry.patch()}, onTerminal);
  EXPECT_EQ(run.status, 0);
  expectProgressThen(run.err, "Patch applied successfully.\r\n");
  // The program puts nothing in place without the digest the entry names,
  // which this test worked out itself; a few bytes show it put that there.
  struct stat status;
  ASSERT_EQ(stat(target.c_str(), &status), 0);
  EXPECT_EQ(status.st_size, entry.newSize());
  UniqueFd oldFd(open(entry.old().c_str(), O_RDONLY | O_CLOEXEC)), newFd(open(target.c_str(), O_RDONLY | O_CLOEXEC));
  for (int64_t mark = kMarkEvery - 1; mark < kSize / 2; mark += kMarkEvery) {
    uint8_t was = 0, is = 0;
    ASSERT_EQ(readAt(oldFd.get(), static_cast<uint64_t>(mark), &was, 1, ErrorCode::kOldUnreadable).detail(), "");
    ASSERT_EQ(readAt(newFd.get(), static_cast<uint64_t>(mark), &is, 1, ErrorCode::kNewUnreadable).detail(), "");
    EXPECT_EQ(is, static_cast<uint8_t>(was + 1)) << "at " << mark;
  }
}

}  // namespace
}  // namespace drevix
