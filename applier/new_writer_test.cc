#include "applier/new_writer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <vector>

#include "common/unique_fd.h"
#include "testing/test_util.h"

namespace drevix {
namespace {

using testing::Bytes;

// Feeds `content` through the writer in rooms of the sizes given in turn.
Error feed(NewWriter& writer, const Bytes& content, const std::vector<int64_t>& asks, Digest& digest) {
  size_t ask = 0;
  for (int64_t done = 0; done < static_cast<int64_t>(content.size());) {
    int64_t wanted = std::min<int64_t>(asks[ask++ % asks.size()], static_cast<int64_t>(content.size()) - done);
    int64_t granted = 0;
    uint8_t* room = writer.room(wanted, granted);
    EXPECT_GE(granted, 1);
    EXPECT_LE(granted, wanted);
    std::copy_n(content.data() + done, granted, room);
    if (Error error = writer.commit(granted)) return error;
    done += granted;
  }
  return writer.finish(digest);
}

// Whatever the sizes of the pieces, the file and the digest are the
// content's, in order; progress hears of all of it.
TEST(NewWriter, WritesAndDigestsInOrder) {
  testing::TempDir dir;
  const int64_t piece = NewWriter::kPieceSize;
  const struct {
    size_t size;
    std::vector<int64_t> asks;
  } cases[] = {
      {0, {1}},
      {1, {1}},
      {static_cast<size_t>(piece), {piece}},
      {static_cast<size_t>(piece) + 1, {7, piece, 3}},
      // More pieces than the writer has, so that it has to wait for the thread.
      {static_cast<size_t>(piece) * NewWriter::kPieces * 3 + 5, {1 << 20, 100, piece - 1}},
  };
  for (const auto& c : cases) {
    Bytes content = testing::randomBytes(c.size, c.size);
    UniqueFd fd(open(dir.file("new").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    uint64_t heard = 0;
    NewWriter writer(fd.get(), "new", [&](uint64_t done, uint64_t total) {
      EXPECT_GT(done, heard);
      EXPECT_EQ(total, c.size);
      heard = done;
    }, c.size);
    ASSERT_TRUE(writer.start().ok());
    Digest digest;
    Error error = feed(writer, content, c.asks, digest);
    ASSERT_TRUE(error.ok()) << error.detail();
    EXPECT_EQ(digest, testing::digestOf(content)) << c.size;
    EXPECT_EQ(testing::readFile(dir.file("new")), content) << c.size;
    EXPECT_EQ(heard, c.size);
  }
}

// A file that takes no more bytes is told at the end, with the digest of
// the whole content still right: a damaged entry outranks a full disk.
TEST(NewWriter, FailedWriteIsToldAtTheEnd) {
  UniqueFd full(open("/dev/full", O_WRONLY | O_CLOEXEC));
  ASSERT_TRUE(full);
  Bytes content = testing::randomBytes(static_cast<size_t>(NewWriter::kPieceSize) * 20, 9);
  NewWriter writer(full.get(), "new");
  ASSERT_TRUE(writer.start().ok());
  Digest digest;
  Error error = feed(writer, content, {65536}, digest);
  EXPECT_EQ(error.code(), ErrorCode::kCannotWrite);
  EXPECT_EQ(error.detail(), "cannot write new: No space left on device");
  EXPECT_EQ(digest, testing::digestOf(content));
}

}  // namespace
}  // namespace drevix
