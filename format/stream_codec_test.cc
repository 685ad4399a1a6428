#include "format/stream_codec.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "common/unique_fd.h"
#include "testing/test_util.h"

namespace drevix {
namespace {

using testing::Bytes;

// Contents a stream's bytes are like: none, noise, the short zero runs of a
// difference stream, text, a block that repeats itself wholly, long zeros.
std::vector<Bytes> contents() {
  Bytes sparse(300000, 0);
  for (size_t i = 0; i < sparse.size(); i += 3 + i % 11) sparse[i] = static_cast<uint8_t>(i % 5 == 0 ? 0x24 : 0x48);
  Bytes text;
  for (int line = 0; text.size() < 200000; ++line) {
    Bytes more = testing::bytesOf("  const value" + std::to_string(line % 97) + " = lookup(table, " +
                                  std::to_string(line) + ");\n");
    text.insert(text.end(), more.begin(), more.end());
  }
  Bytes periodic;
  for (int i = 0; i < 200000; ++i) periodic.push_back(i % 2 ? 'b' : 'a');
  return {
      {}, testing::randomBytes(100000, 3), sparse, text, periodic, Bytes(2 << 20, 0), testing::randomBytes(1000001, 4)};
}

// The stream read back from a file holding only it, in pieces of `piece`.
Bytes readBack(StreamCodec codec, const Bytes& stream, size_t piece, bool& complete, const StreamParams& params) {
  testing::TempDir dir;
  testing::writeFile(dir.file("stream"), stream);
  UniqueFd fd(open(dir.file("stream").c_str(), O_RDONLY | O_CLOEXEC));
  EXPECT_TRUE(fd);
  StreamReaderPtr reader = openStreamReader(codec, StreamPlace::region(fd.get(), 0, stream.size()), params);
  Bytes out;
  Bytes buffer(piece);
  size_t got;
  do {
    got = reader->read(buffer.data(), buffer.size());
    out.insert(out.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(got));
  } while (got == piece);
  EXPECT_EQ(reader->error(), "");
  complete = reader->complete();
  return out;
}

// Every codec's writer and reader agree, whatever pieces the bytes come and
// go in; a stream only measured is as long as the stored one, and holds the
// content too.
TEST(StreamCodec, EveryCodecReadsBackWhatItWrote) {
  const std::vector<Bytes> all = contents();
  for (StreamCodec codec : kStreamCodecs) {
    for (size_t k = 0; k < all.size(); ++k) {
      SCOPED_TRACE(std::string(codecName(codec)) + " content " + std::to_string(k));
      const Bytes& content = all[k];
      Bytes stored;
      StreamParams params;
      ASSERT_TRUE(
          compressStream(codec, content.data(), content.size(), stored, StreamTuning::kStored, {}, &params).ok());
      Bytes pieced;
      std::unique_ptr<StreamWriter> writer = openStreamWriter(codec, pieced);
      for (size_t at = 0; at < content.size(); at += 7777) {
        ASSERT_TRUE(writer->append(content.data() + at, std::min<size_t>(7777, content.size() - at)).ok());
      }
      ASSERT_TRUE(writer->finish().ok());
      EXPECT_EQ(pieced, stored);
      Bytes measured;
      ASSERT_TRUE(
          compressStream(codec, content.data(), content.size(), measured, StreamTuning::kMeasuredZeroRuns).ok());
      EXPECT_EQ(measured.size(), stored.size());
      for (const Bytes* stream : {&stored, &measured}) {
        for (size_t piece : {size_t{1} << 16, size_t{24}}) {
          bool complete = false;
          EXPECT_EQ(readBack(codec, *stream, piece, complete, params), content) << piece;
          EXPECT_TRUE(complete) << piece;
        }
      }
    }
  }
}

// Zeros appended without a buffer are the stream of a buffer of them.
TEST(StreamCodec, ZerosAreAppendedAsAnyBytes) {
  for (StreamCodec codec : kStreamCodecs) {
    SCOPED_TRACE(codecName(codec));
    Bytes content(200000, 0);
    content[70000] = 1;
    Bytes whole;
    ASSERT_TRUE(compressStream(codec, content.data(), content.size(), whole).ok());
    Bytes zeros;
    std::unique_ptr<StreamWriter> writer = openStreamWriter(codec, zeros);
    ASSERT_TRUE(writer->appendZeros(70000).ok());
    ASSERT_TRUE(writer->append(&content[70000], 1).ok());
    ASSERT_TRUE(writer->appendZeros(content.size() - 70001).ok());
    ASSERT_TRUE(writer->finish().ok());
    EXPECT_EQ(zeros, whole);
  }
}

}  // namespace
}  // namespace drevix
