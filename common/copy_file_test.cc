/*
 * Runs copyBytes on real descriptors: files in a temporary folder, a pipe fed by a thread, a
 * folder opened for reading and, where it opens, /dev/full. The first two tests compare the bytes
 * that land, and the last compares the code and text of each failure. They all start from
 * request(), so a case sets only what differs.
 */
#include "common/copy_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "common/unique_fd.h"
#include "common/write_all.h"
#include "testing/test_util.h"

namespace drevix {
namespace {

using testing::Bytes;

// The code differs from CopyRequest's default, so a failure that carries it shows that the
// request's own code was used.
CopyRequest request(int from, int to) {
  CopyRequest copy;
  copy.from = from;
  copy.to = to;
  copy.unreadable = ErrorCode::kPatchUnreadable;
  copy.readAction = "cannot read in";
  copy.endedEarly = "in ends early";
  copy.writeAction = "cannot write out";
  return copy;
}

// The mode matters only when the flags hold O_CREAT.
UniqueFd openFile(const std::string& path, int flags) { return UniqueFd(open(path.c_str(), flags | O_CLOEXEC, 0600)); }

// Every way a caller asks: from the positions or at offsets, a length or
// to the end, watched or not; the same bytes land where asked.
TEST(CopyBytes, CopiesWhatIsAskedWhereAsked) {
  struct Case {
    const char* name;
    uint64_t fromOffset, toOffset, length;
    bool watched;
  };
  // The source holds 3000000 bytes, more than two kernel pieces of 1048576, so the long copies
  // need several rounds.
  const Case cases[] = {
      {"to the end", kAtPosition, kAtPosition, kToTheEnd, false},
      {"a length", kAtPosition, kAtPosition, 300'000, false},
      {"at offsets", 5, 7, 2'000'000, false},
      {"at offsets to the end", 11, 0, kToTheEnd, false},
      {"watched", 3, kAtPosition, kToTheEnd, true},
      {"nothing", 0, 0, 0, false},
  };
  testing::TempDir dir;
  Bytes content = testing::randomBytes(3'000'000, 9);
  testing::writeFile(dir.file("in"), content);
  for (const Case& c : cases) {
    UniqueFd in = openFile(dir.file("in"), O_RDONLY);
    // The cases share one output file, and O_TRUNC keeps the bytes of one from showing up in the
    // next.
    UniqueFd out = openFile(dir.file("out"), O_RDWR | O_CREAT | O_TRUNC);
    ASSERT_TRUE(in && out);
    CopyRequest copy = request(in.get(), out.get());
    copy.fromOffset = c.fromOffset;
    copy.toOffset = c.toOffset;
    copy.length = c.length;
    Bytes seen;
    if (c.watched)
      copy.watch = [&seen](const uint8_t* data, size_t size) { seen.insert(seen.end(), data, data + size); };
    // Starts at 1 so that the case that copies nothing proves the count is set to 0.
    uint64_t copied = 1;
    Error error = copyBytes(copy, &copied);
    EXPECT_FALSE(error) << c.name << ": " << error.detail();
    uint64_t from = c.fromOffset == kAtPosition ? 0 : c.fromOffset;
    uint64_t to = c.toOffset == kAtPosition ? 0 : c.toOffset;
    uint64_t length = c.length == kToTheEnd ? content.size() - from : c.length;
    EXPECT_EQ(copied, length) << c.name;
    // The gap before the destination offset reads back as zeros: for "at offsets", 7 zeros and
    // then 2000000 bytes from offset 5 of the source.
    Bytes expected(to, 0);
    expected.insert(expected.end(), content.begin() + from, content.begin() + from + length);
    EXPECT_EQ(testing::readFile(dir.file("out")), expected) << c.name;
    if (c.watched) {
      EXPECT_EQ(seen, Bytes(content.begin() + from, content.end())) << c.name;
    }
    // Positions move on only where the copy used them.
    EXPECT_EQ(lseek(in.get(), 0, SEEK_CUR), c.fromOffset == kAtPosition ? static_cast<off_t>(length) : 0) << c.name;
    EXPECT_EQ(lseek(out.get(), 0, SEEK_CUR), c.toOffset == kAtPosition ? static_cast<off_t>(length) : 0) << c.name;
  }
}

// A pipe, which the kernel's copy may refuse, is read and written.
TEST(CopyBytes, CopiesFromAPipe) {
  testing::TempDir dir;
  Bytes content = testing::randomBytes(500'000, 4);
  int ends[2];
  ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
  UniqueFd readEnd(ends[0]), writeEnd(ends[1]);
  // The writing needs its own thread: 500000 bytes are more than a pipe holds by default, so
  // writing them all before the copy would block.
  std::thread feeder([&] {
    EXPECT_TRUE(writeAll(writeEnd.get(), content.data(), content.size()));
    // Closing the last write end is what gives the reader its end. Without it, a copy with no
    // length would wait forever.
    writeEnd.close();
  });
  UniqueFd out = openFile(dir.file("out"), O_WRONLY | O_CREAT | O_TRUNC);
  Error error = copyBytes(request(readEnd.get(), out.get()));
  // Joined before the checks, as the thread uses the content and the write end by reference.
  feeder.join();
  EXPECT_FALSE(error) << error.detail();
  EXPECT_EQ(testing::readFile(dir.file("out")), content);
}

TEST(CopyBytes, TellsEachFailureWithItsCode) {
  testing::TempDir dir;
  testing::writeFile(dir.file("in"), testing::randomBytes(100'000, 2));
  UniqueFd in = openFile(dir.file("in"), O_RDONLY);
  UniqueFd out = openFile(dir.file("out"), O_WRONLY | O_CREAT | O_TRUNC);
  // Every write to /dev/full fails with ENOSPC. It is left out of the assertion below, and its
  // case is added only when it opened.
  UniqueFd full(open("/dev/full", O_WRONLY | O_CLOEXEC));
  UniqueFd folder(open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(in && out && folder);
  struct Case {
    const char* name;
    int from, to;
    uint64_t fromOffset, length;
    ErrorCode code;
    std::string detail;
  };
  // The source has 100000 bytes, so asking for 100001 copies them all and then misses one, while
  // offset 200000 finds the end on the first read. The unwritable case writes to the descriptor
  // opened with O_RDONLY, which gives EBADF. Each case writes at the descriptor's position, which
  // is harmless to the others because only the errors are compared.
  std::vector<Case> cases = {
      {"ends early", in.get(), out.get(), 0, 100'001, ErrorCode::kPatchUnreadable, "in ends early"},
      {"offset past the end", in.get(), out.get(), 200'000, 1, ErrorCode::kPatchUnreadable, "in ends early"},
      {"unreadable", folder.get(), out.get(), kAtPosition, kToTheEnd, ErrorCode::kPatchUnreadable,
       std::string("cannot read in: ") + std::strerror(EISDIR)},
      {"unwritable", in.get(), in.get(), 0, 10, ErrorCode::kCannotWrite,
       std::string("cannot write out: ") + std::strerror(EBADF)},
  };
  if (full) {
    cases.push_back({"full", in.get(), full.get(), 0, kToTheEnd, ErrorCode::kNoSpace,
                     std::string("cannot write out: ") + std::strerror(ENOSPC)});
  }
  for (const Case& c : cases) {
    CopyRequest copy = request(c.from, c.to);
    copy.fromOffset = c.fromOffset;
    copy.length = c.length;
    Error error = copyBytes(copy);
    EXPECT_EQ(error.code(), c.code) << c.name;
    EXPECT_EQ(error.detail(), c.detail) << c.name;
  }
}

}  // namespace
}  // namespace drevix
