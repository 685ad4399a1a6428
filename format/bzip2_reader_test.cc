/*
 * Checks Bzip2Reader against streams made by the project's own bzip2 writing side, placed in
 * temporary files between other bytes. The tests cover whole streams read in several piece sizes,
 * damaged, cut and overlong regions, and two readers alternating on one FILE. They also compare a
 * reader with its own window to one on a shared file, and check how far skipRest goes. Most
 * verdicts are asked for after readAll, because a reader learns of damage or surplus bytes only
 * when it gets there.
 */
#include "format/bzip2_reader.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>

#include "authoring/patchfile/file_content.h"
#include "common/stdio_file.h"
#include "format/stream_codec.h"
#include "testing/test_util.h"

namespace drevix {
namespace {

using testing::Bytes;

Bytes compressed(const Bytes& content) {
  Bytes out;
  EXPECT_TRUE(compressStream(StreamCodec::kBzip2, content.data(), content.size(), out).ok());
  return out;
}

// A file holding `region` between unrelated bytes, so a reader that strays
// outside its region decodes garbage.
struct RegionFile {
  // The region starts at offset 17, the length of the text before it.
  explicit RegionFile(const Bytes& region) {
    Bytes bytes = testing::bytesOf("before the region");
    offset = bytes.size();
    bytes.insert(bytes.end(), region.begin(), region.end());
    // A valid stream rather than noise, so a reader that ran on past the region would find
    // something it can decode.
    Bytes after = compressed(testing::bytesOf("a stream behind the region"));
    bytes.insert(bytes.end(), after.begin(), after.end());
    testing::writeFile(dir.file("region"), bytes);
    uint64_t size;
    EXPECT_EQ(openForReading(dir.file("region"), ErrorCode::kOldUnreadable, fd, size).detail(), "");
  }
  testing::TempDir dir;
  UniqueFd fd;
  uint64_t offset = 0;
};

// Reads until a piece comes back short, which is how read tells that the stream stopped, whether
// by its end or by a fault. When the content fills its pieces exactly, one more read returning 0
// is needed: 16 bytes in pieces of 1 take 17 reads.
Bytes readAll(Bzip2Reader& reader, size_t piece) {
  Bytes out;
  Bytes buffer(piece);
  for (;;) {
    size_t got = reader.read(buffer.data(), buffer.size());
    out.insert(out.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(got));
    if (got < piece) return out;
  }
}

TEST(Bzip2Reader, DecodesWholeStreamsInAnyPieceSize) {
  struct Case {
    const char* name;
    Bytes content;
  };
  // The empty stream matters because its end must still be read before complete() can be true;
  // readAll asks for at least one byte, so it is.
  const Case cases[] = {
      {"empty", {}},
      {"short", testing::bytesOf("difference bytes")},
      // Incompressible and larger than one 900 kB block.
      {"several blocks", testing::randomBytes(2'000'000, 7)},
  };
  for (const Case& c : cases) {
    Bytes stream = compressed(c.content);
    for (size_t piece : {size_t{1}, size_t{24}, size_t{100'000}}) {
      if (piece == 1 && c.content.size() > 100'000) continue;  // slow, and adds nothing
      RegionFile file(stream);
      Bzip2Reader reader(file.fd.get(), file.offset, stream.size());
      // The region has exactly the stream's length, so a reader that misjudged the end would
      // report surplus bytes or a cut stream below.
      EXPECT_EQ(readAll(reader, piece), c.content) << c.name << " in pieces of " << piece;
      EXPECT_TRUE(reader.complete()) << c.name;
      EXPECT_EQ(reader.error(), "") << c.name;
    }
  }
}

TEST(Bzip2Reader, NamesWhatIsWrongWithTheRegion) {
  Bytes good = compressed(testing::bytesOf("the control stream of an entry, decoded a piece at a time"));
  Bytes twoStreams = good;
  twoStreams.insert(twoStreams.end(), good.begin(), good.end());
  Bytes flipped = good;
  // One bit in the middle, well behind the header, so that decoding starts and the damage is met
  // on the way.
  flipped[good.size() / 2] ^= 0x10;
  Bytes badMagic = good;
  // A bzip2 stream begins with the letters BZh, so this one fails at its first byte.
  badMagic[0] = 'X';

  struct Case {
    const char* name;
    Bytes region;
    uint64_t length;
    std::string error;
  };
  // The length given to the reader sets where the region ends, not the bytes stored. One more than
  // good.size() therefore takes in the first byte of the stream that RegionFile puts behind.
  const Case cases[] = {
      {"cut short by one byte", good, good.size() - 1, "bzip2 stream is cut short"},
      {"only the stream header", good, 4, "bzip2 stream is cut short"},
      {"stated length 0", good, 0, "bzip2 stream is cut short"},
      {"a byte after the end", good, good.size() + 1, "bytes follow the end of the bzip2 stream"},
      {"a second stream after the end", twoStreams, twoStreams.size(), "bytes follow the end of the bzip2 stream"},
      {"a flipped byte", flipped, flipped.size(), "bzip2 data is damaged"},
      {"no stream header", badMagic, badMagic.size(), "does not begin with a bzip2 stream header"},
  };
  for (const Case& c : cases) {
    RegionFile file(c.region);
    Bzip2Reader reader(file.fd.get(), file.offset, c.length);
    // The errors show only once the reader has come to a stop, so the result is read to the end
    // and dropped.
    readAll(reader, 7);
    EXPECT_EQ(reader.error(), c.error) << c.name;
    EXPECT_FALSE(reader.complete()) << c.name;
  }
}

TEST(Bzip2Reader, RegionBeyondTheFileEndCannotBeRead) {
  Bytes good = compressed(testing::bytesOf("abc"));
  RegionFile file(good);
  // The offset lies far behind the end of this small file, while the sum of offset and length is
  // still valid. The constructor's range check passes and the fault comes from reading.
  Bzip2Reader reader(file.fd.get(), 1'000'000, good.size());
  uint8_t byte;
  EXPECT_EQ(reader.read(&byte, 1), 0u);
  EXPECT_EQ(reader.error(), "cannot be read: the file ends early");
}

// The applier's readers share one file and take turns on it, each going on
// where its own stream's compressed input stopped.
TEST(Bzip2Reader, ReadersTakeTurnsOnOneFile) {
  Bytes first = testing::randomBytes(300'000, 8), second = testing::randomBytes(200'000, 9);
  Bytes firstStream = compressed(first), secondStream = compressed(second);
  RegionFile file(testing::join({firstStream, secondStream}));
  // A FILE takes over the descriptor it is given, so it gets a duplicate and file.fd keeps its
  // own.
  FilePtr shared(fdopen(dup(file.fd.get()), "rb"));
  ASSERT_TRUE(shared);
  Bzip2Reader one(shared.get(), static_cast<int64_t>(file.offset));
  // The second stream begins right behind the first, so input that one fetches beyond its end
  // belongs to two, which has to fetch it again for itself.
  Bzip2Reader two(shared.get(), static_cast<int64_t>(file.offset + firstStream.size()));
  Bytes gotFirst(first.size()), gotSecond(second.size());
  for (size_t doneFirst = 0, doneSecond = 0; doneFirst < first.size() || doneSecond < second.size();) {
    // The pieces differ in size, yet both streams end in round 300: 300 pieces of 1000 bytes, and
    // 299 of 667 followed by one of 567.
    size_t piece = std::min<size_t>(1000, first.size() - doneFirst);
    ASSERT_EQ(one.read(gotFirst.data() + doneFirst, piece), piece);
    doneFirst += piece;
    piece = std::min<size_t>(667, second.size() - doneSecond);
    ASSERT_EQ(two.read(gotSecond.data() + doneSecond, piece), piece);
    doneSecond += piece;
  }
  EXPECT_EQ(gotFirst, first);
  EXPECT_EQ(gotSecond, second);
}

// A reader with a window of its own gives what a reader taking turns on
// a shared file gives: the same bytes, the same faults, as far as the
// stream goes whatever lies behind it.
TEST(Bzip2Reader, OwnWindowReadsAsTheSharedFileDoes) {
  // More than one 900 kB block, so decoding has to carry on across a block boundary.
  Bytes content = testing::randomBytes(1'200'000, 10);
  Bytes good = compressed(content);
  Bytes flipped = good;
  flipped[good.size() / 2] ^= 0x10;
  Bytes badMagic = good;
  badMagic[0] = 'X';
  Bytes cut(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(good.size() / 2));
  const struct {
    const char* name;
    Bytes region;
    bool atTheEnd;  // nothing behind the region: the file ends there
  } cases[] = {
      {"whole", good, false},
      {"a flipped byte", flipped, false},
      {"no stream header", badMagic, false},
      {"the file ends inside the stream", cut, true},
  };
  for (const auto& c : cases) {
    testing::TempDir dir;
    Bytes bytes = testing::join({testing::bytesOf("before"), c.region});
    // The cut stream gets nothing behind it, since neither reader knows of a region's end and
    // would take the following bytes as more of the stream.
    if (!c.atTheEnd) bytes = testing::join({bytes, compressed(testing::bytesOf("behind"))});
    testing::writeFile(dir.file("file"), bytes);
    UniqueFd fd;
    uint64_t size;
    ASSERT_EQ(openForReading(dir.file("file"), ErrorCode::kOldUnreadable, fd, size).detail(), "");
    for (size_t piece : {size_t{7}, size_t{100'000}}) {
      FilePtr shared(fdopen(dup(fd.get()), "rb"));
      ASSERT_TRUE(shared);
      // Both readers start at 6, the length of the text before the region.
      Bzip2Reader turns(shared.get(), 6);
      Bzip2Reader own(fd.get(), int64_t{6});
      // Duplicated descriptors share one file offset, so this also needs each reader to set its
      // own position instead of relying on where the other left it.
      EXPECT_EQ(readAll(own, piece), readAll(turns, piece)) << c.name << " in pieces of " << piece;
      EXPECT_EQ(own.error(), turns.error()) << c.name;
      EXPECT_EQ(own.complete(), turns.complete()) << c.name;
      EXPECT_EQ(own.fault(), turns.fault()) << c.name;
    }
  }
}

TEST(Bzip2Reader, SkipRestStopsJustPastTheLimit) {
  Bytes content(300'000, 'x');
  Bytes stream = compressed(content);
  struct Case {
    uint64_t alreadyRead;
    uint64_t limit;
    uint64_t skipped;
    bool complete;
  };
  // The limit is what may still be skipped after alreadyRead bytes: 100 read and 299,900 skipped
  // make up the 300,000. Where more is left than the limit, the count comes out one above it, as
  // 11 for 10, which tells a caller that the stream was too long.
  const Case cases[] = {
      {0, 300'000, 300'000, true},
      {100, 299'900, 299'900, true},
      {0, 299'999, 300'000, true},  // one byte more than allowed, which is also the last
      {0, 10, 11, false},
  };
  for (const Case& c : cases) {
    RegionFile file(stream);
    Bzip2Reader reader(file.fd.get(), file.offset, stream.size());
    Bytes first(c.alreadyRead);
    // For alreadyRead 0 this asks for nothing and returns 0, leaving the reader at the start.
    ASSERT_EQ(reader.read(first.data(), first.size()), first.size());
    EXPECT_EQ(reader.skipRest(c.limit), c.skipped) << c.limit;
    EXPECT_EQ(reader.complete(), c.complete) << c.limit;
  }
}

}  // namespace
}  // namespace drevix
