// An entry of 1 GiB, made on disk without ever holding its old or new
// content, for the tests that run the programs in an address space far below
// the size: DrevixApply rebuilding it, DrevixTool verifying it.
#ifndef DREVIX_TESTING_LARGE_ENTRY_H_
#define DREVIX_TESTING_LARGE_ENTRY_H_

#include <cstdint>
#include <string>

#include "digest/md5.h"
#include "testing/test_util.h"

namespace drevix::testing {

// An old file of kSize bytes, sparse but for a few random blocks, and a
// patch file of one entry that turns it into a new file: the first half
// with a changed byte every kMarkEvery, some extra bytes, then a jump back
// and the rest of the old file from there. The new content's digest is
// worked out as it would be rebuilt.
class LargeEntry {
 public:
  static constexpr int64_t kSize = int64_t{1} << 30;
  static constexpr int64_t kMarkEvery = int64_t{64} << 20;  // one changed byte in each such stretch

  // The files go in `dir` as "old" and "patch".
  explicit LargeEntry(const TempDir& dir) : old_(dir.file("old")), patch_(dir.file("patch")) {}

  // Writes both files; call under ASSERT_NO_FATAL_FAILURE.
  void write();

  const std::string& old() const { return old_; }
  const std::string& patch() const { return patch_; }
  Digest newDigest() const { return newDigest_; }
  int64_t newSize() const { return newSize_; }
  // Where the entry's difference stream lies in the patch file.
  uint64_t differenceOffset() const { return differenceOffset_; }
  uint64_t differenceLength() const { return differenceLength_; }

 private:
  void makeOld();

  std::string old_, patch_;
  Digest oldDigest_, newDigest_;
  int64_t newSize_ = 0;
  uint64_t differenceOffset_ = 0, differenceLength_ = 0;
};

// Whether the file system of `dir` has `bytes` free.
bool hasRoomFor(const std::string& dir, uint64_t bytes);

}  // namespace drevix::testing

#endif  // DREVIX_TESTING_LARGE_ENTRY_H_
