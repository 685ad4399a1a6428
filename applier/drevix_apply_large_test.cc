// Black-box tests of DrevixApply on an entry of a size that does not fit
// the memory the program is given: the content is never held whole.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <random>
#include <string>
#include <vector>

#include "authoring/delta/bzip2_codec.h"
#include "common/read_at.h"
#include "common/unique_fd.h"
#include "common/write_all.h"
#include "digest/md5.h"
#include "format/format.h"
#include "testing/test_util.h"

namespace drevix {
namespace {

using testing::Bytes;

const std::string kProgram = DREVIX_APPLY_PATH;
constexpr int64_t kSize = int64_t{1} << 30;
constexpr int64_t kMarkEvery = int64_t{64} << 20;  // one changed byte in each such stretch
constexpr size_t kAddressSpaceKiB = 96 * 1024;

// An old file of kSize bytes, sparse but for a few random blocks, and an
// entry that turns it into a new file: the first half with a changed byte
// every kMarkEvery, some extra bytes, then a jump back and the rest of the
// old file from there. The entry is written without ever holding either
// content, and the new content's digest is worked out as it would be
// rebuilt.
class LargeEntry {
 public:
  explicit LargeEntry(const testing::TempDir& dir) : old_(dir.file("old")), patch_(dir.file("patch")) {}

  void write() {
    makeOld();
    std::vector<ControlTuple> tuples = {{kSize / 2, 4096, -(int64_t{1} << 20) - 777},
                                        {kSize / 2 + (int64_t{1} << 20) + 777 - 1000, 0, 0}};
    Bytes extra = testing::randomBytes(4096, 5);
    Bytes control, difference, extraStream;
    Md5 newDigest;
    int64_t oldPosition = 0, newSize = 0;
    Bzip2Writer differences(difference);
    for (const ControlTuple& tuple : tuples) {
      Bytes tupleBytes(kControlTupleSize);
      encodeControlTuple(tuple, tupleBytes.data());
      control.insert(control.end(), tupleBytes.begin(), tupleBytes.end());
      addRun(differences, newDigest, oldPosition, tuple.addLength);
      newDigest.update(extra.data(), static_cast<size_t>(tuple.extraLength));
      newSize += tuple.addLength + tuple.extraLength;
      oldPosition += tuple.addLength + tuple.oldSeek;
    }
    ASSERT_EQ(differences.finish(), "");
    Bytes compressedControl, compressedExtra;
    ASSERT_EQ(bzip2Compress(control.data(), control.size(), compressedControl), "");
    ASSERT_EQ(bzip2Compress(extra.data(), extra.size(), compressedExtra), "");

    EntryHeader header;
    header.oldDigest = oldDigest_;
    header.newDigest = newDigest_ = newDigest.finish();
    header.oldSize = kSize;
    header.newSize = newSize_ = newSize;
    header.newTime = kUnixEpochAsFileTime;
    header.controlLength = static_cast<int64_t>(compressedControl.size());
    header.differenceLength = static_cast<int64_t>(difference.size());
    header.payloadLength =
        static_cast<int64_t>(compressedControl.size() + difference.size() + compressedExtra.size());
    Bytes entry(kEntryHeaderSize);
    encodeEntryHeader(header, entry.data());
    testing::writeFile(patch_, testing::patchFileOf(
                                   {testing::join({entry, compressedControl, difference, compressedExtra})}));
  }

  const std::string& old() const { return old_; }
  const std::string& patch() const { return patch_; }
  Digest newDigest() const { return newDigest_; }
  int64_t newSize() const { return newSize_; }

 private:
  void makeOld() {
    UniqueFd fd(open(old_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    ASSERT_TRUE(fd);
    ASSERT_EQ(ftruncate(fd.get(), kSize), 0);
    for (int block = 0; block < 16; ++block) {
      Bytes random = testing::randomBytes(65536, static_cast<uint64_t>(block));
      ASSERT_TRUE(writeAllAt(fd.get(), static_cast<uint64_t>(block * (kSize / 16) + 12345), random.data(), random.size()));
    }
    fd.reset();
    FILE* file = std::fopen(old_.c_str(), "rb");
    ASSERT_NE(file, nullptr);
    ASSERT_EQ(digestFile(file, oldDigest_), 0);
    std::fclose(file);
  }

  // Difference bytes for an add run: zero, but a 1 at the end of each
  // stretch. The new bytes are the old ones plus those.
  void addRun(Bzip2Writer& differences, Md5& newDigest, int64_t oldPosition, int64_t length) {
    UniqueFd fd(open(old_.c_str(), O_RDONLY | O_CLOEXEC));
    Bytes piece(static_cast<size_t>(kMarkEvery));
    for (int64_t done = 0; done < length; done += kMarkEvery) {
      int64_t count = std::min(kMarkEvery, length - done);
      ASSERT_EQ(readAt(fd.get(), static_cast<uint64_t>(oldPosition + done), piece.data(), static_cast<size_t>(count)),
                "");
      ASSERT_EQ(differences.appendZeros(static_cast<uint64_t>(count - 1)), "");
      uint8_t one = 1;
      ASSERT_EQ(differences.append(&one, 1), "");
      piece[static_cast<size_t>(count - 1)] += 1;
      newDigest.update(piece.data(), static_cast<size_t>(count));
    }
  }

  std::string old_, patch_;
  Digest oldDigest_, newDigest_;
  int64_t newSize_ = 0;
};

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
  struct statvfs room;
  ASSERT_EQ(statvfs(dir.path().c_str(), &room), 0);
  if (static_cast<unsigned __int128>(room.f_bavail) * room.f_frsize < static_cast<uint64_t>(kSize) * 5 / 2) {
    GTEST_SKIP() << "needs 2.5 GiB free in /var/tmp for a new file of 1 GiB";
  }
  LargeEntry entry(dir);
  ASSERT_NO_FATAL_FAILURE(entry.write());
  std::string target = dir.file("new");
  std::string limited = "ulimit -v " + std::to_string(kAddressSpaceKiB) + " && exec \"$0\" \"$@\"";
  testing::RunOptions onTerminal;
  onTerminal.stderrOnTerminal = true;

  testing::RunResult run =
      testing::runProgram("/bin/sh", {"-c", limited, kProgram, entry.old(), target, entry.patch()}, onTerminal);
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
    ASSERT_EQ(readAt(oldFd.get(), static_cast<uint64_t>(mark), &was, 1), "");
    ASSERT_EQ(readAt(newFd.get(), static_cast<uint64_t>(mark), &is, 1), "");
    EXPECT_EQ(is, static_cast<uint8_t>(was + 1)) << "at " << mark;
  }
}

}  // namespace
}  // namespace drevix
