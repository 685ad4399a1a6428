// Bundles: what is written reads back part by part, and a piece that is
// not the manifest's, or a payload longer than it says, is refused before
// it is decoded or kept.
#include "release/bundle_format.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "common/unique_fd.h"
#include "testing/test_util.h"

namespace drevix {
namespace {

// Keeps what the reader gives it.
class Collect : public BundlePartSink {
 public:
  Error begin(const BundlePart& part) override {
    parts.push_back(part);
    // Opened even for a part without bytes, so that parts[i] and bytes_[i] stay paired.
    bytes_.emplace_back();
    return {};
  }
  Error bytes(const uint8_t* data, size_t size) override {
    // One part may come in several calls, so this appends.
    bytes_.back().append(reinterpret_cast<const char*>(data), size);
    return {};
  }
  Error end(const BundlePart&) override {
    ++ended;
    return {};
  }
  std::vector<BundlePart> parts;
  std::vector<std::string> bytes_;
  // Lags behind parts.size() when a part was begun but then refused.
  size_t ended = 0;
};

class BundleFormatTest : public ::testing::Test {
 protected:
  // Size and digest come from the string, not the file, so writeBundle's own check is put to work.
  // The temporary stream closes with its statement, leaving the file complete before it is read.
  BundlePart part(const std::string& name, const std::string& content, BundlePartKind kind) {
    std::ofstream(dir_.file(name), std::ios::binary) << content;
    BundlePart made;
    made.kind = kind;
    made.size = content.size();
    made.sha256 = sha256Of(content);
    made.source = dir_.file(name);
    return made;
  }
  // The bundle of `parts`, as the manifest would list it, and its bytes.
  void make(const std::vector<BundlePart>& parts, BundleRecord& record, std::string& bytes) {
    // Open for reading too, since cutPieces and pread go back over what was written; truncated
    // because the fault cases write to this path again and again.
    UniqueFd fd(open(dir_.file("bundle").c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    ASSERT_TRUE(fd);
    ASSERT_FALSE(writeBundle(parts, fd.get(), "bundle"));
    record.size = static_cast<uint64_t>(lseek(fd.get(), 0, SEEK_END));
    record.unpacked = unpackedSize(parts);
    ASSERT_FALSE(cutPieces(fd.get(), record.size, "bundle", record.pieces));
    bytes.resize(record.size);
    ASSERT_EQ(pread(fd.get(), bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
  }
  Error read(const BundleRecord& record, const std::string& bytes, Collect& sink) {
    // Room for 16 parts, more than these tests make.
    BundleReader reader(record, 16, sink, "bundle");
    for (const BundlePiece& piece : record.pieces) {
      if (Error error = reader.takePiece(reinterpret_cast<const uint8_t*>(bytes.data()) + piece.offset, piece.size)) {
        return error;
      }
    }
    return reader.finish();
  }
  testing::TempDir dir_{"/var/tmp"};
};

TEST_F(BundleFormatTest, RoundTripsItsParts) {
  // Past one piece, so that the stream is checked and decoded across pieces.
  std::string large(2 * kBundlePieceBytes + 100, '\0');
  // Xorshift from a fixed seed, which must not be 0 or it would stay 0. Such noise hardly
  // compresses; a repeated byte would shrink to a single piece and leave the piece borders
  // untried.
  uint64_t state = 88172645463325252u;
  for (char& c : large) {
    state ^= state << 13, state ^= state >> 7, state ^= state << 17;
    c = static_cast<char>(state);
  }
  std::vector<BundlePart> parts = {part("p", "entries", BundlePartKind::kPatch),
                                   part("a", large, BundlePartKind::kContent), part("e", "", BundlePartKind::kContent)};
  BundleRecord record;
  std::string bytes;
  make(parts, record, bytes);
  // Guards the premise of the test, not the code under it.
  ASSERT_GT(record.pieces.size(), 1u);
  Collect sink;
  ASSERT_FALSE(read(record, bytes, sink));
  ASSERT_EQ(sink.parts.size(), 3u);
  EXPECT_EQ(sink.ended, 3u);
  EXPECT_EQ(sink.parts[0].kind, BundlePartKind::kPatch);
  EXPECT_EQ(sink.bytes_[0], "entries");
  EXPECT_EQ(sink.bytes_[1], large);
  EXPECT_EQ(sink.bytes_[2], "");
  EXPECT_EQ(sink.parts[1].sha256, sha256Of(large));
}

// Each fault, made on a good bundle, and what is told of it.
TEST_F(BundleFormatTest, RefusesWhatTheManifestDoesNotSay) {
  struct Case {
    const char* name;
    void (*spoil)(BundleRecord&, std::string&);
    const char* told;
  };
  // The good bundle decodes to 4 + 2 * 41 + 5003 = 5089 bytes. Told 5088, the reader trips over
  // the length when the small payload arrives in one run, before it parses the table; told 5090,
  // it passes that check and fails on the table's sum.
  const Case cases[] = {
      {"a byte flipped", [](BundleRecord&, std::string& b) { b[b.size() / 2] ^= 1; },
       "bundle is refused: piece 1 (bytes 0 to "},
      {"more bytes than said", [](BundleRecord& r, std::string&) { r.unpacked -= 1; },
       "bundle is refused: it decodes to more than the "},
      {"fewer bytes than said", [](BundleRecord& r, std::string&) { r.unpacked += 1; },
       "bundle is refused: its parts do not add up to the "},
  };
  // Small enough for one piece, so the flipped byte is in piece 1.
  std::vector<BundlePart> parts = {part("a", std::string(5000, 'a'), BundlePartKind::kContent),
                                   part("b", "bee", BundlePartKind::kContent)};
  // The bundle is made anew each time, as `spoil` alters the record or the bytes.
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    BundleRecord record;
    std::string bytes;
    make(parts, record, bytes);
    test.spoil(record, bytes);
    Collect sink;
    Error error = read(record, bytes, sink);
    EXPECT_EQ(error.code(), ErrorCode::kNotAuthentic);
    // Only the start is compared, because figures follow it.
    EXPECT_EQ(error.detail().substr(0, std::string(test.told).size()), test.told) << error.detail();
    EXPECT_EQ(sink.ended, 0u);
  }
}

}  // namespace
}  // namespace drevix
