#include "format/entry_walk.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/unique_fd.h"
#include "testing/test_util.h"

namespace drevix {
namespace {

using testing::Bytes;

Bytes fileHeader(uint64_t count) {
  Bytes bytes(kPatchFileHeaderSize);
  encodeFileHeader(count, bytes.data());
  return bytes;
}

// An entry header announcing `payload` bytes, followed by as many as given.
Bytes entry(uint64_t payload, size_t present, char oldId = 'o') {
  Bytes bytes(kEntryHeaderSize + present, 'p');
  std::memcpy(bytes.data(), kEntryMagic, 8);
  bytes[kOldDigestOffset] = static_cast<uint8_t>(oldId);
  encodePlain64(payload, bytes.data() + kPayloadLengthOffset);
  return bytes;
}

// What a walk reports, step by step, until it stops: "R" for the file
// header, then the offset of each entry read, then how it stopped.
std::string steps(PatchSource& source) {
  EntryWalk walk(source);
  const char* names[] = {"read", "short", "wrong magic", "beyond positions"};
  WalkStep step = walk.readFileHeader();
  if (step != WalkStep::kRead) return names[static_cast<int>(step)];
  std::string text = "R";
  WalkedEntry read;
  while ((step = walk.next(read)) == WalkStep::kRead) {
    text += " " + std::to_string(read.number) + "@" + std::to_string(read.offset);
  }
  return text + " " + names[static_cast<int>(step)];
}

// The applier reads through stdio and the index through a descriptor, either
// of them a block at a time or not; all see the same walk, and the index's
// never reads past the size it is told.
TEST(EntryWalk, StepsAreTheSameOverEitherSource) {
  Bytes wrongMagic = fileHeader(0);
  wrongMagic[0] = 'X';
  Bytes damagedSecond = testing::join({fileHeader(2), entry(3, 3), entry(0, 0)});
  damagedSecond[16 + 91] = 'X';
  struct Case {
    const char* name;
    Bytes file;
    std::string steps;
  };
  const Case cases[] = {
      {"no file header", Bytes(15, 'D'), "short"},
      {"not a patch file", wrongMagic, "wrong magic"},
      {"no entries", fileHeader(0), "R short"},
      {"two entries, whatever the count", testing::join({fileHeader(0), entry(3, 3), entry(0, 0)}),
       "R 1@16 2@107 short"},
      {"a header cut short", testing::join({fileHeader(1), entry(3, 3), Bytes(87, 'B')}), "R 1@16 short"},
      {"a damaged second header", damagedSecond, "R 1@16 wrong magic"},
      {"a header across a block's end", testing::join({fileHeader(2), entry(4000, 4000), entry(0, 0)}),
       "R 1@16 2@4104 short"},
      {"a payload reaching just below 2^63", testing::join({fileHeader(2), entry(uint64_t{INT64_MAX} - 88 - 16, 0)}),
       "R 1@16 short"},
      {"a payload reaching 2^63", testing::join({fileHeader(2), entry(uint64_t{INT64_MAX} - 88 - 16 + 1, 0)}),
       "R 1@16 beyond positions"},
  };
  for (const Case& c : cases) {
    testing::TempDir dir;
    testing::writeFile(dir.file("patch"), c.file);
    testing::FilePtrForTest file(dir.file("patch"));
    StdioSource stdio(file.get());
    EXPECT_EQ(steps(stdio), c.steps) << c.name;
    UniqueFd fd(open(dir.file("patch").c_str(), O_RDONLY | O_CLOEXEC));
    DescriptorSource descriptor(fd.get(), c.file.size());
    EXPECT_EQ(steps(descriptor), c.steps) << c.name;
    EXPECT_TRUE(descriptor.error().ok()) << c.name;
    DescriptorSource underBlocks(fd.get(), c.file.size());
    BlockSource blocks(underBlocks);
    EXPECT_EQ(steps(blocks), c.steps) << c.name;
  }
  // Told that the file ends inside the second header, the index sees it cut
  // short there.
  testing::TempDir dir;
  Bytes file = testing::join({fileHeader(2), entry(3, 3), entry(0, 0)});
  testing::writeFile(dir.file("patch"), file);
  UniqueFd fd(open(dir.file("patch").c_str(), O_RDONLY | O_CLOEXEC));
  DescriptorSource shorter(fd.get(), file.size() - 1);
  EXPECT_EQ(steps(shorter), "R 1@16 short");
}

TEST(NextEntry, LeavesTheCursorAloneOnFailure) {
  testing::TempDir dir;
  Bytes file = testing::join({fileHeader(5), entry(5, 5, 'a'), entry(5, 5, 'b')});
  file[16 + 93 + 7] = 'X';  // the second header's magic
  testing::writeFile(dir.file("patch"), file);
  testing::FilePtrForTest patch(dir.file("patch"));
  EntryCursor cursor;
  ASSERT_EQ(nextEntry(patch.get(), cursor), kEntryRead);
  EXPECT_EQ(cursor.entryCount, 5);
  EntryCursor before = cursor;
  EXPECT_EQ(nextEntry(patch.get(), cursor), kEntryDamaged);
  EXPECT_EQ(cursor.entryIndex, before.entryIndex);
  EXPECT_EQ(cursor.entryOffset, before.entryOffset);
  EXPECT_EQ(cursor.oldDigest, before.oldDigest);
}

}  // namespace
}  // namespace drevix
