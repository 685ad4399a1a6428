/*
 * Builds a large old file and a patch file with one entry for it, without holding the old file or
 * the new content in memory. makeOld() must run first, because the add runs read the old file back
 * and the header carries its digest. The differences are compressed as they are made, while the
 * digest of the new content is computed alongside, so the new file itself is never written.
 */
#include "testing/large_entry.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "common/read_at.h"
#include "common/unique_fd.h"
#include "common/write_all.h"
#include "format/format.h"
#include "format/stream_codec.h"
#include "testing/patch_fixtures.h"

namespace drevix::testing {
namespace {

// Difference bytes for an add run from `oldPosition` of `old`: zero, but a
// 1 at the end of each stretch. The new bytes are the old ones plus those.
void addRun(const std::string& old, StreamWriter& differences, Md5& newDigest, int64_t oldPosition, int64_t length) {
  UniqueFd fd(open(old.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(fd);
  Bytes piece(static_cast<size_t>(LargeEntry::kMarkEvery));
  for (int64_t done = 0; done < length; done += LargeEntry::kMarkEvery) {
    int64_t count = std::min(LargeEntry::kMarkEvery, length - done);
    ASSERT_EQ(readAt(fd.get(), static_cast<uint64_t>(oldPosition + done), piece.data(), static_cast<size_t>(count),
                     ErrorCode::kOldUnreadable)
                  .detail(),
              "");
    // Every stretch, a shorter last one too, is count - 1 zeros and a single 1, matched by the one
    // byte changed below before hashing.
    ASSERT_TRUE(differences.appendZeros(static_cast<uint64_t>(count - 1)).ok());
    uint8_t one = 1;
    ASSERT_TRUE(differences.append(&one, 1).ok());
    piece[static_cast<size_t>(count - 1)] += 1;
    newDigest.update(piece.data(), static_cast<size_t>(count));
  }
}

}  // namespace

void LargeEntry::write() {
  // A failed ASSERT only returns from the function it is in, so each helper that asserts is
  // wrapped to stop this one too.
  ASSERT_NO_FATAL_FAILURE(makeOld());
  // The first run ends at kSize / 2 and seeks back 1 MiB + 777, so the second reads some old bytes
  // again. It ends 1000 bytes before the end of the old file. For an even kSize the new size is
  // kSize + 1052449.
  std::vector<ControlTuple> tuples = {{kSize / 2, 4096, -(int64_t{1} << 20) - 777},
                                      {kSize / 2 + (int64_t{1} << 20) + 777 - 1000, 0, 0}};
  Bytes extra = randomBytes(4096, 5);
  Bytes control, difference;
  Md5 newDigest;
  int64_t oldPosition = 0, newSize = 0;
  std::unique_ptr<StreamWriter> differences = openStreamWriter(StreamCodec::kBzip2, difference);
  for (const ControlTuple& tuple : tuples) {
    Bytes tupleBytes(kControlTupleSize);
    encodeControlTuple(tuple, tupleBytes.data());
    control.insert(control.end(), tupleBytes.begin(), tupleBytes.end());
    ASSERT_NO_FATAL_FAILURE(addRun(old_, *differences, newDigest, oldPosition, tuple.addLength));
    // Reading from the start of `extra` is right only while a single tuple takes extra bytes.
    newDigest.update(extra.data(), static_cast<size_t>(tuple.extraLength));
    newSize += tuple.addLength + tuple.extraLength;
    oldPosition += tuple.addLength + tuple.oldSeek;
  }
  // The stream has to be finished before the size of `difference` goes into the header.
  ASSERT_TRUE(differences->finish().ok());
  Bytes compressedControl, compressedExtra;
  ASSERT_TRUE(compressStream(StreamCodec::kBzip2, control.data(), control.size(), compressedControl).ok());
  ASSERT_TRUE(compressStream(StreamCodec::kBzip2, extra.data(), extra.size(), compressedExtra).ok());

  EntryHeader header;
  header.oldDigest = oldDigest_;
  header.newDigest = newDigest_ = newDigest.finish();
  header.oldSize = kSize;
  header.newSize = newSize_ = newSize;
  header.newTime = kUnixEpochAsFileTime;
  header.controlLength = static_cast<int64_t>(compressedControl.size());
  header.differenceLength = static_cast<int64_t>(difference.size());
  header.payloadLength = static_cast<int64_t>(compressedControl.size() + difference.size() + compressedExtra.size());
  Bytes entry(kEntryHeaderSize);
  encodeEntryHeader(header, entry.data());
  // This sum follows the order in which the parts are joined below; a change to one needs the
  // other.
  differenceOffset_ = kPatchFileHeaderSize + kEntryHeaderSize + compressedControl.size();
  differenceLength_ = difference.size();
  writeFile(patch_, patchFileOf({join({entry, compressedControl, difference, compressedExtra})}));
}

void LargeEntry::makeOld() {
  UniqueFd fd(open(old_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  ASSERT_TRUE(fd);
  // The file gets its full size without data, and what is not written below reads as zeros. Only
  // 16 blocks of 64 KiB hold random bytes, each seeded by its number.
  ASSERT_EQ(ftruncate(fd.get(), kSize), 0);
  for (int block = 0; block < 16; ++block) {
    Bytes random = randomBytes(65536, static_cast<uint64_t>(block));
    ASSERT_TRUE(
        writeAllAt(fd.get(), static_cast<uint64_t>(block * (kSize / 16) + 12345), random.data(), random.size()));
  }
  fd.reset();
  FILE* file = std::fopen(old_.c_str(), "rb");
  ASSERT_NE(file, nullptr);
  ASSERT_EQ(digestFile(file, oldDigest_), 0);
  std::fclose(file);
}

bool hasRoomFor(const std::string& dir, uint64_t bytes) {
  struct statvfs room;
  // Counts the blocks open to unprivileged users. The product is taken in 128 bits so that it
  // cannot overflow, and a failed statvfs means no room.
  return statvfs(dir.c_str(), &room) == 0 && static_cast<unsigned __int128>(room.f_bavail) * room.f_frsize >= bytes;
}

}  // namespace drevix::testing
