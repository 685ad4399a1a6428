#include "authoring/delta/stream_delta.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "applier/reconstruct.h"
#include "testing/patch_fixtures.h"
#include "testing/test_util.h"

namespace drevix {
namespace {

using testing::Bytes;
using testing::join;
using testing::randomBytes;

// Serves `content` and records the order of the reads.
struct MemoryContent {
  explicit MemoryContent(Bytes bytes) : content(std::move(bytes)) {}

  StreamedContent streamed() {
    return {static_cast<int64_t>(content.size()), [this](uint64_t offset, uint8_t* out, size_t size) {
              if (offset > content.size() || size > content.size() - offset)
                return Error(ErrorCode::kInternal, "past the end");
              if (offset != readUpTo) inOrder = false;
              readUpTo = offset + size;
              std::memcpy(out, content.data() + offset, size);
              return Error();
            }};
  }

  Bytes content;
  uint64_t readUpTo = 0;
  bool inOrder = true;  // every read began where the one before ended
};

Bytes slice(const Bytes& b, size_t from, size_t length) { return Bytes(b.begin() + from, b.begin() + from + length); }

// The new content rebuilt by the applier from an entry of the streamed delta.
Bytes rebuild(const Bytes& oldContent, const Bytes& newContent, const StreamedDelta& delta) {
  Bytes entry;
  EXPECT_EQ(writeEntry(testing::identityOf(oldContent, newContent, kUnixEpochAsFileTime), delta, entry).detail(), "");
  FILE* file = std::tmpfile();
  EXPECT_NE(file, nullptr);
  if (file == nullptr) return {};
  EXPECT_EQ(std::fwrite(entry.data(), 1, entry.size(), file), entry.size());
  EXPECT_EQ(std::fseek(file, static_cast<long>(kEntryHeaderSize), SEEK_SET), 0);
  Bytes rebuilt(newContent.size());
  EXPECT_EQ(reconstructNewData(file, entry.data(), oldContent.data(), rebuilt.data()), kReconstructOk);
  std::fclose(file);
  return rebuilt;
}

struct Case {
  const char* name;
  Bytes oldContent;
  Bytes newContent;
  int64_t maxOpen;  // the open bytes the delta should come to at most
};

std::vector<Case> cases() {
  Bytes a = randomBytes(300000, 1);
  Bytes b = randomBytes(200000, 2);
  Bytes old = join({a, b});
  Bytes replaced = old;
  for (size_t at : {5u, 1000u, 70000u, 250000u, 499990u}) replaced[at] ^= 0x5a;
  Bytes patched = old;
  std::memcpy(patched.data() + 123456, randomBytes(300, 3).data(), 300);
  Bytes near = a;  // a second, slightly different copy of `a` after it
  near[1000] ^= 1;
  near[200000] ^= 1;
  return {
      {"one changed byte", old, [&] { Bytes n = old; n[250000] ^= 1; return n; }(), 1},
      // The first run starts after the first changed byte, so the bytes
      // before it are open too.
      {"scattered changed bytes", old, replaced, 6 + 4},
      {"a replaced stretch", old, patched, 300},
      {"insertions and deletions",
       old,
       join({slice(old, 0, 1000), randomBytes(10, 4), slice(old, 1000, 99000), slice(old, 100500, 199500),
             randomBytes(5000, 5), slice(old, 300000, 200000)}),
       5010},
      {"moved pieces", old, join({slice(old, 400000, 100000), slice(old, 0, 400000)}), 0},
      {"new bytes at both ends", old, join({randomBytes(700, 6), old, randomBytes(900, 7)}), 1600},
      {"shorter than a block", randomBytes(100, 8), randomBytes(60, 9), 60},
      // The first of two copies is followed, changed bytes and all.
      {"a copy that differs", join({a, near}), join({near, slice(a, 0, 1000)}), 2},
      {"new content only", randomBytes(1000, 10), randomBytes(5000, 11), 5000},
  };
}

TEST(StreamDelta, RoundTripsThroughTheApplier) {
  for (Case& c : cases()) {
    SCOPED_TRACE(c.name);
    MemoryContent oldContent(c.oldContent);
    MemoryContent newContent(c.newContent);
    StreamedDelta delta;
    bool close = false;
    ASSERT_EQ(streamDelta(oldContent.streamed(), newContent.streamed(), INT64_MAX, delta, close).detail(), "");
    ASSERT_TRUE(close);
    EXPECT_TRUE(rebuild(c.oldContent, c.newContent, delta) == c.newContent);
    EXPECT_EQ(addRunOutsideOld(delta.tuples, static_cast<int64_t>(c.oldContent.size())), "");
    EXPECT_LE(delta.openBytes, c.maxOpen);
    // The new content is read once, in order, so that it can be digested
    // on the way; so is the old one the first time.
    EXPECT_TRUE(newContent.inOrder);
    EXPECT_EQ(newContent.readUpTo, c.newContent.size());
  }
}

TEST(StreamDelta, StopsOncePastTheOpenLimit) {
  MemoryContent oldContent(randomBytes(100000, 12));
  Bytes newBytes = join({slice(oldContent.content, 0, 50000), randomBytes(20000, 13)});
  MemoryContent newContent(newBytes);
  StreamedDelta delta;
  bool close = true;
  ASSERT_EQ(streamDelta(oldContent.streamed(), newContent.streamed(), 19999, delta, close).detail(), "");
  EXPECT_FALSE(close);
  ASSERT_EQ(streamDelta(oldContent.streamed(), newContent.streamed(), 20000, delta, close).detail(), "");
  EXPECT_TRUE(close);
  EXPECT_TRUE(rebuild(oldContent.content, newBytes, delta) == newBytes);
  EXPECT_EQ(addRunOutsideOld(delta.tuples, static_cast<int64_t>(oldContent.content.size())), "");
}

TEST(StreamDelta, PassesReadFailuresOn) {
  Bytes content = randomBytes(5000, 14);
  StreamedContent failing{5000,
                          [](uint64_t, uint8_t*, size_t) { return Error(ErrorCode::kOldUnreadable, "disk on fire"); }};
  MemoryContent good(content);
  StreamedDelta delta;
  bool close = true;
  // Passed on as the reader gave it, code and all.
  for (int failingSide = 0; failingSide < 2; ++failingSide) {
    Error error = failingSide == 0 ? streamDelta(failing, good.streamed(), INT64_MAX, delta, close)
                                   : streamDelta(good.streamed(), failing, INT64_MAX, delta, close);
    EXPECT_EQ(error.code(), ErrorCode::kOldUnreadable) << failingSide;
    EXPECT_EQ(error.detail(), "disk on fire") << failingSide;
  }
}

}  // namespace
}  // namespace drevix
