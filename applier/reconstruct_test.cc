#include "applier/reconstruct.h"

#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>

#include "authoring/delta/bzip2_codec.h"
#include "testing/test_util.h"

namespace drevix {
namespace {

using testing::Bytes;

// What the streams of an entry decode to, before compression. Raw control
// bytes allow tuples cut in the middle.
struct Streams {
  Bytes control;
  Bytes difference;
  Bytes extra;
};

Bytes controlOf(const std::vector<ControlTuple>& tuples) { return encodeControlStream(tuples); }

Bytes compress(const Bytes& raw) {
  Bytes out;
  EXPECT_EQ(bzip2Compress(raw.data(), raw.size(), out).detail(), "");
  return out;
}

struct Entry {
  uint8_t header[kEntryHeaderSize];
  Bytes payload;
};

Entry makeEntry(int64_t oldSize, int64_t newSize, const Streams& streams) {
  Bytes control = compress(streams.control), difference = compress(streams.difference),
        extra = compress(streams.extra);
  Entry entry;
  EntryHeader header;
  header.oldSize = oldSize;
  header.newSize = newSize;
  header.controlLength = static_cast<int64_t>(control.size());
  header.differenceLength = static_cast<int64_t>(difference.size());
  header.payloadLength = static_cast<int64_t>(control.size() + difference.size() + extra.size());
  encodeEntryHeader(header, entry.header);
  entry.payload = control;
  entry.payload.insert(entry.payload.end(), difference.begin(), difference.end());
  entry.payload.insert(entry.payload.end(), extra.begin(), extra.end());
  return entry;
}

// Runs the reconstruction with the payload placed after some unrelated bytes
// and followed by more, as in a patch file of several entries.
int rebuild(const Entry& entry, const Bytes& old, uint8_t* newContent) {
  testing::TempDir dir;
  Bytes file;
  file.reserve(1000 + entry.payload.size() + 6000);
  file.resize(1000, 0x5a);
  file.insert(file.end(), entry.payload.begin(), entry.payload.end());
  file.resize(file.size() + 6000, 0xa5);
  testing::writeFile(dir.file("patch"), file);
  testing::FilePtrForTest patch(dir.file("patch"));
  std::fseek(patch.get(), 1000, SEEK_SET);
  return reconstructNewData(patch.get(), entry.header, old.data(), newContent);
}

int rebuild(const Entry& entry, const Bytes& old, int64_t newSize, Bytes& out) {
  out.assign(static_cast<size_t>(newSize), 0xee);
  return rebuild(entry, old, out.data());
}

// The meaning of a delta, written as plainly as possible.
Bytes model(const Bytes& old, int64_t newSize, const std::vector<ControlTuple>& tuples, const Bytes& difference,
            const Bytes& extra) {
  Bytes out;
  int64_t oldPosition = 0;
  size_t d = 0, e = 0;
  for (const ControlTuple& t : tuples) {
    if (static_cast<int64_t>(out.size()) >= newSize) break;
    for (int64_t i = 0; i < t.addLength; ++i) {
      uint8_t byte = difference[d++];
      __int128 at = static_cast<__int128>(oldPosition) + i;  // far seeks must not overflow here
      if (at >= 0 && at < static_cast<__int128>(old.size())) {
        byte = static_cast<uint8_t>(byte + old[static_cast<size_t>(at)]);
      }
      out.push_back(byte);
    }
    for (int64_t i = 0; i < t.extraLength; ++i) out.push_back(extra[e++]);
    oldPosition += t.addLength + t.oldSeek;
  }
  return out;
}

TEST(Reconstruct, ValidDeltasMatchTheModel) {
  Bytes old = testing::randomBytes(1000, 1);
  struct Case {
    const char* name;
    int64_t newSize;
    std::vector<ControlTuple> tuples;
  };
  const Case cases[] = {
      {"one add run", 1000, {{1000, 0, 0}}},
      {"add and extra", 1500, {{1000, 500, 0}}},
      {"extra only", 10, {{0, 10, 0}}},
      {"empty tuple moves only the old position", 20, {{0, 0, 990}, {20, 0, 0}}},
      {"negative seek goes back", 40, {{10, 5, -15}, {20, 5, 0}}},
      {"run partly below the old content", 30, {{0, 0, -10}, {30, 0, 0}}},
      {"run partly past the old content", 30, {{0, 0, 985}, {30, 0, 0}}},
      {"far below zero and back", 3, {{1, 0, -(int64_t{1} << 62)}, {1, 0, (int64_t{1} << 62) + 500}, {1, 0, 0}}},
      {"far beyond the end", 2, {{1, 0, int64_t{1} << 62}, {1, 0, 0}}},
      // The old position moves by addLength + oldSeek, which is in range
      // even where addLength alone would take it past 2^63.
      {"to the far end and back in one move", 12, {{6, 0, INT64_MAX - 6}, {4, 2, 4 - INT64_MAX}}},
      {"tuples past the new size are ignored", 5, {{5, 0, 0}, {-1, -1, 0}, {99, 99, 99}}},
      {"run ends exactly at the new size", 7, {{3, 4, 0}}},
  };
  for (const Case& c : cases) {
    int64_t adds = 0, extras = 0;
    for (const ControlTuple& t : c.tuples) {
      if (adds + extras >= c.newSize) break;
      adds += t.addLength;
      extras += t.extraLength;
    }
    Bytes difference = testing::randomBytes(static_cast<size_t>(adds), 2);
    Bytes extra = testing::randomBytes(static_cast<size_t>(extras), 3);
    Entry entry = makeEntry(1000, c.newSize, {controlOf(c.tuples), difference, extra});
    Bytes out;
    ASSERT_EQ(rebuild(entry, old, c.newSize, out), kReconstructOk) << c.name;
    EXPECT_EQ(out, model(old, c.newSize, c.tuples, difference, extra)) << c.name;
  }
}

TEST(Reconstruct, CorruptEntries) {
  Bytes old = testing::randomBytes(100, 4);
  Bytes control = controlOf({{10, 10, 0}});
  Bytes cutTuple(control.begin(), control.begin() + 20);
  Bytes notBzip2 = testing::bytesOf("definitely not a bzip2 stream at all");
  Bytes ten = testing::randomBytes(10, 5);
  struct Case {
    const char* name;
    int64_t newSize;
    Streams streams;
  };
  const Case cases[] = {
      {"control ends before the new size", 30, {control, ten, ten}},
      {"control ends in mid-tuple", 20, {cutTuple, ten, ten}},
      {"negative add length", 20, {controlOf({{-1, 10, 0}}), ten, ten}},
      {"negative extra length", 20, {controlOf({{10, -1, 0}}), ten, ten}},
      {"add run one byte past the new size", 9, {control, ten, ten}},
      {"extra run one byte past the new size", 19, {control, ten, ten}},
      {"difference stream short", 20, {control, Bytes(9), ten}},
      {"extra stream short", 20, {control, ten, Bytes(9)}},
      {"old position overflows", 2, {controlOf({{1, 0, INT64_MAX}, {1, 0, 0}}), ten, ten}},
      {"huge run announced by a tiny stream", 20, {controlOf({{int64_t{1} << 40, 0, 0}}), ten, ten}},
  };
  for (const Case& c : cases) {
    Entry entry = makeEntry(100, c.newSize, c.streams);
    Bytes out;
    EXPECT_EQ(rebuild(entry, old, c.newSize, out), kReconstructCorrupt) << c.name;
  }

  // Streams that are not bzip2 at all, one at a time.
  for (int which = 0; which < 3; ++which) {
    Entry entry = makeEntry(100, 20, {control, ten, ten});
    Bytes garbage = which == 0 ? notBzip2 : entry.payload;
    EntryHeader header = decodeEntryHeader(entry.header);
    size_t at = which == 0 ? 0 : which == 1 ? header.controlLength : header.controlLength + header.differenceLength;
    for (size_t i = 0; i < 10; ++i) entry.payload[at + i] ^= 0xff;
    Bytes out;
    EXPECT_EQ(rebuild(entry, old, 20, out), kReconstructCorrupt) << "stream " << which;
  }
}

TEST(Reconstruct, NegativeHeaderFieldsAreCorruptBeforeAnythingIsRead) {
  Bytes old = testing::randomBytes(10, 6);
  for (size_t offset : {kOldSizeOffset, kNewSizeOffset, kControlLengthOffset, kDifferenceLengthOffset}) {
    Entry entry = makeEntry(10, 10, {controlOf({{10, 0, 0}}), Bytes(10), {}});
    entry.header[offset + 7] |= 0x80;
    if (entry.header[offset] == 0) entry.header[offset] = 1;  // a non-zero magnitude
    Bytes out;
    EXPECT_EQ(rebuild(entry, old, 10, out), kReconstructCorrupt) << offset;
  }
}

TEST(Reconstruct, NewSizeZeroReadsNothing) {
  Entry entry = makeEntry(10, 0, {});
  entry.payload.assign(3, 'x');  // not even bzip2
  uint8_t nothing = 0;
  EXPECT_EQ(rebuild(entry, Bytes(10), &nothing), kReconstructOk);
}

// Every stream spans several bzip2 blocks, and the three readers interleave
// thousands of times on the one file.
TEST(Reconstruct, StreamsOfSeveralBlocksInterleave) {
  Bytes old = testing::randomBytes(1500000, 7);
  std::vector<ControlTuple> tuples;
  Bytes difference, extra;
  int64_t newSize = 0;
  for (int i = 0; newSize < 2000000; ++i) {
    int64_t add = 150 + i % 300;
    int64_t more = 300 + i % 250;
    tuples.push_back({add, more, (i % 7) * 100 - 300});
    newSize += add + more;
  }
  for (const ControlTuple& t : tuples) {
    Bytes d = testing::randomBytes(static_cast<size_t>(t.addLength / 8), difference.size());
    d.resize(static_cast<size_t>(t.addLength), 0);
    difference.insert(difference.end(), d.begin(), d.end());
    Bytes e = testing::randomBytes(static_cast<size_t>(t.extraLength), extra.size() + 99);
    extra.insert(extra.end(), e.begin(), e.end());
  }
  ASSERT_GT(extra.size(), 1000000u);
  Entry entry = makeEntry(static_cast<int64_t>(old.size()), newSize, {controlOf(tuples), difference, extra});
  Bytes out;
  ASSERT_EQ(rebuild(entry, old, newSize, out), kReconstructOk);
  EXPECT_EQ(out, model(old, newSize, tuples, difference, extra));
}

// A run longer than one library read can take: the buffer is reserved, not
// touched, so the test costs no memory.
TEST(Reconstruct, RunBeyondTwoGigabytesIsReadInPieces) {
  const int64_t newSize = (int64_t{1} << 31) + 100;
  void* buffer = mmap(nullptr, static_cast<size_t>(newSize), PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(buffer, MAP_FAILED);
  // The difference stream holds far fewer bytes than announced.
  Entry entry = makeEntry(1, newSize, {controlOf({{newSize, 0, 0}}), Bytes(1000, 1), {}});
  EXPECT_EQ(rebuild(entry, Bytes(1, 0), static_cast<uint8_t*>(buffer)), kReconstructCorrupt);
  munmap(buffer, static_cast<size_t>(newSize));
}

// The address space this process has mapped, from /proc.
size_t mappedBytes() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmSize:", 0) == 0) return std::stoull(line.substr(7)) * 1024;
  }
  return 0;
}

// The library's own lack of memory is no damage in the patch: the readers
// open, then decoding needs megabytes that cannot be had. Run in a child
// whose address space is capped just above what it holds already.
TEST(Reconstruct, LibraryOutOfMemoryIsNoMemory) {
  if (testing::kUnderAddressSanitizer) GTEST_SKIP() << "the sanitizer's allocator does not live within an address-space limit";
  Bytes old = testing::randomBytes(1000, 5);
  std::vector<ControlTuple> tuples = {{1000, 500, 0}};
  Entry entry = makeEntry(1000, 1500, {controlOf(tuples), Bytes(1000, 3), testing::randomBytes(500, 6)});
  testing::TempDir dir;
  Bytes file = entry.payload;
  testing::writeFile(dir.file("patch"), file);
  std::fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    testing::FilePtrForTest patch(dir.file("patch"));
    Bytes out(1500);
    // Large blocks come from fresh mappings, which the limit refuses.
    mallopt(M_MMAP_THRESHOLD, 128 * 1024);
    malloc_trim(0);
    rlimit limit{mappedBytes() + (1 << 20), RLIM_INFINITY};
    if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(100);
    _exit(reconstructNewData(patch.get(), entry.header, old.data(), out.data()));
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), kReconstructNoMemory);
}

}  // namespace
}  // namespace drevix
