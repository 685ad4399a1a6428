// The readers of lzma2, zstd and brotli streams: each reads back what its
// writer made, and refuses damage, a stream cut short, bytes behind it in
// its region and a window above the one a reader accepts.
#include "format/push_reader.h"

#include <brotli/encode.h>
#include <fcntl.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/unique_fd.h"
#include "testing/test_util.h"

namespace drevix {
namespace {

using testing::Bytes;

// The codecs whose readers take their input in blocks from a buffer. bzip2 is left out, so the
// error texts below need to hold for these three alone.
const StreamCodec kPushCodecs[] = {StreamCodec::kLzma2, StreamCodec::kZstd, StreamCodec::kBrotli};

// What a reader had delivered and reported by the time a read gave nothing more. After a fault,
// content holds whatever came out before it.
struct ReadBack {
  Bytes content;
  bool complete = false;
  StreamReader::Fault fault = StreamReader::Fault::kNone;
  std::string error;
};

// The stream read back from a file that holds it between other bytes, as
// a region, a window or a shared file.
ReadBack readBack(StreamCodec codec, const Bytes& stream, const StreamParams& params, StreamPlace::Kind kind,
                  size_t piece = 4096) {
  testing::TempDir dir;
  // These six bytes are why the stream starts at offset 6 in each place below: a reader that began
  // at the file's start would decode the wrong bytes.
  Bytes file = testing::bytesOf("before");
  file.insert(file.end(), stream.begin(), stream.end());
  Bytes after = testing::randomBytes(5000, 9);
  // A region has an end of its own, so noise may follow it and must stay unread. For the other two
  // kinds the file ends with the stream.
  if (kind == StreamPlace::Kind::kRegion) file.insert(file.end(), after.begin(), after.end());
  testing::writeFile(dir.file("stream"), file);
  UniqueFd fd(open(dir.file("stream").c_str(), O_RDONLY | O_CLOEXEC));
  // Closing a FILE closes its descriptor too, so it gets a duplicate and fd keeps its own. Both
  // are declared before the reader and so outlive it, as a place's file or descriptor must stay
  // open while it is read.
  FilePtr shared(fdopen(dup(fd.get()), "rb"));
  StreamPlace place = kind == StreamPlace::Kind::kRegion ? StreamPlace::region(fd.get(), 6, stream.size())
                      : kind == StreamPlace::Kind::kWindow ? StreamPlace::window(fd.get(), 6)
                                                           : StreamPlace::shared(shared.get(), 6);
  StreamReaderPtr reader = openStreamReader(codec, place, params);
  ReadBack back;
  Bytes buffer(piece);
  // A short read does not stop the loop, a read of nothing does. By then the reader has met the
  // stream's end or a fault, so the three answers taken below are final.
  for (size_t got; (got = reader->read(buffer.data(), buffer.size())) > 0;) {
    back.content.insert(back.content.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(got));
  }
  back.complete = reader->complete();
  back.fault = reader->fault();
  back.error = reader->error();
  return back;
}

// 70000 bytes of noise, 300000 zeros and 50007 bytes of text: 420007 in all. The noise hardly
// compresses, which keeps the streams long enough to be fetched in several blocks and damaged in
// many places, while the runs make a little input give much output.
Bytes content() {
  Bytes bytes = testing::randomBytes(70000, 5);
  Bytes zeros(300000, 0);
  bytes.insert(bytes.end(), zeros.begin(), zeros.end());
  Bytes text = testing::bytesOf(std::string(50000, 'x') + "the end");
  bytes.insert(bytes.end(), text.begin(), text.end());
  return bytes;
}

TEST(PushReader, ReadsBackEveryPlaceInAnyPieces) {
  Bytes original = content();
  for (StreamCodec codec : kPushCodecs) {
    Bytes stream;
    StreamParams params;
    // The settings ask for lc 3, lp 0 and pb 2, which matter to lzma2. What the writer really used
    // comes back in params, and the reader needs that, since a raw lzma2 stream does not tell its
    // dictionary size.
    ASSERT_TRUE(compressStream(codec, original.data(), original.size(), stream, StreamTuning::kStored, {3, 0, 2, 0},
                               &params).ok());
    for (auto kind : {StreamPlace::Kind::kRegion, StreamPlace::Kind::kWindow, StreamPlace::Kind::kShared}) {
      // With pieces of 7 the content is exactly 60001 full reads, so the end shows as a read of
      // nothing. A piece of 1 MiB asks for more than there is, and the first read comes back
      // short.
      for (size_t piece : {size_t{7}, size_t{1} << 20}) {
        SCOPED_TRACE(std::string(codecName(codec)) + " kind " + std::to_string(static_cast<int>(kind)) + " piece " +
                     std::to_string(piece));
        ReadBack back = readBack(codec, stream, params, kind, piece);
        EXPECT_EQ(back.content, original);
        EXPECT_TRUE(back.complete);
        EXPECT_EQ(back.error, "");
      }
    }
  }
}

// A brotli stream of the large-window kind, which only a decoder told to
// take them reads.
Bytes largeWindowBrotli(const Bytes& content) {
  // Encoder parameters have to be set before the first byte is compressed. Ordinary brotli windows
  // end at 24 bits, so 30 needs the large-window switch as well.
  BrotliEncoderState* state = BrotliEncoderCreateInstance(nullptr, nullptr, nullptr);
  BrotliEncoderSetParameter(state, BROTLI_PARAM_LARGE_WINDOW, 1);
  BrotliEncoderSetParameter(state, BROTLI_PARAM_LGWIN, 30);
  // Room enough for the whole stream of a short content, so that one finishing call below
  // completes it and no loop is needed.
  Bytes out(content.size() + 1024);
  size_t inLeft = content.size();
  const uint8_t* in = content.data();
  size_t outLeft = out.size();
  uint8_t* next = out.data();
  BrotliEncoderCompressStream(state, BROTLI_OPERATION_FINISH, &inLeft, &in, &outLeft, &next, nullptr);
  // outLeft is the room the encoder did not use, so the difference is the stream's length.
  out.resize(out.size() - outLeft);
  BrotliEncoderDestroyInstance(state);
  return out;
}

TEST(PushReader, RefusesDamage) {
  Bytes original = content();
  // A zstd frame that asks for a 128 MiB window: no content size, window
  // descriptor 2^27, then one raw block of one byte.
  const Bytes wideZstd = {0x28, 0xB5, 0x2F, 0xFD, 0x00, 0x88, 0x09, 0x00, 0x00, 'a'};
  for (StreamCodec codec : kPushCodecs) {
    Bytes stream;
    StreamParams params;
    ASSERT_TRUE(compressStream(codec, original.data(), original.size(), stream, StreamTuning::kStored, {3, 0, 2, 0},
                               &params).ok());
    std::string name = codecName(codec);
    Bytes flipped = stream;
    // Changes bytes 24, 121, 218 and so on. The first 24 stay as written, because a changed header
    // could be refused for another reason, such as its window size.
    for (size_t at = 24; at < flipped.size(); at += 97) flipped[at] ^= 0x5A;
    Bytes cut(stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(stream.size() / 2));
    Bytes trailing = stream;
    // readBack makes the region as long as the bytes it is given, so this one lies inside the
    // region but behind the stream's end.
    trailing.push_back(0);
    StreamParams wide = params;
    // One byte above the limit, 16777217. The stream itself is unchanged, so the refusal comes
    // from the parameters alone.
    wide.dictionarySize = kMaxStreamWindow + 1;
    StreamParams badSettings = params;
    // Each value is allowed by itself, but lzma2 requires lc + lp to be at most 4, and here the
    // sum is 5.
    badSettings.lc = 4;
    badSettings.lp = 1;
    struct Case {
      const char* what;
      Bytes stream;
      StreamParams params;
      std::string error;
    };
    std::vector<Case> cases = {
        {"damaged", flipped, params, name + " data is damaged"},
        {"cut short", cut, params, name + " stream is cut short"},
        {"bytes behind it", trailing, params, "bytes follow the end of the " + name + " stream"},
    };
    const std::string tooLarge = name + " stream needs a window above 16 MiB";
    // Only lzma2 learns its window from the parameters. zstd and brotli carry theirs in the
    // stream, so their cases below need special bytes and take empty parameters.
    if (codec == StreamCodec::kLzma2) {
      cases.push_back({"dictionary too large", stream, wide, tooLarge});
      cases.push_back({"impossible settings", stream, badSettings, "lzma2 data is damaged"});
    }
    if (codec == StreamCodec::kZstd) cases.push_back({"window too large", wideZstd, {}, tooLarge});
    if (codec == StreamCodec::kBrotli) {
      cases.push_back({"large window", largeWindowBrotli(testing::bytesOf("abc")), {}, tooLarge});
    }
    for (const Case& c : cases) {
      SCOPED_TRACE(name + " " + c.what);
      // A region is needed here: the byte behind the stream is a fault because the stream must
      // fill its region exactly.
      ReadBack back = readBack(codec, c.stream, c.params, StreamPlace::Kind::kRegion);
      EXPECT_FALSE(back.complete);
      // A window too large counts as damage as well, so the text is what tells the cases apart.
      // The content is not compared, since a reader may deliver good bytes before it meets the
      // fault.
      EXPECT_EQ(back.fault, StreamReader::Fault::kDamaged);
      EXPECT_EQ(back.error, c.error);
    }
  }
}

// However much a stream holds, a read delivers what was asked and no more.
TEST(PushReader, DecodesNoMoreThanAsked) {
  // 64 MiB of zeros compress to a very small stream, so a reader could easily decode far more than
  // the 1000 bytes asked for.
  Bytes zeros(64 << 20, 0);
  for (StreamCodec codec : kPushCodecs) {
    SCOPED_TRACE(codecName(codec));
    Bytes stream;
    StreamParams params;
    ASSERT_TRUE(compressStream(codec, zeros.data(), zeros.size(), stream, StreamTuning::kStored, {}, &params).ok());
    testing::TempDir dir;
    testing::writeFile(dir.file("stream"), stream);
    UniqueFd fd(open(dir.file("stream").c_str(), O_RDONLY | O_CLOEXEC));
    StreamReaderPtr reader = openStreamReader(codec, StreamPlace::region(fd.get(), 0, stream.size()), params);
    Bytes buffer(1000);
    EXPECT_EQ(reader->read(buffer.data(), buffer.size()), 1000u);
    EXPECT_FALSE(reader->complete());
    // The first 1000 bytes are gone already. skipRest asks for one byte above its limit, so 1001
    // tells that the stream holds more, without decoding the rest.
    EXPECT_EQ(reader->skipRest(1000), 1001u);
  }
}

}  // namespace
}  // namespace drevix
