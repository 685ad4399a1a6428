// The one walk over a patch file's headers: the 16-byte file header, then
// each entry's 88-byte header, the next one behind the payload that the one
// before announces; no payload is read. The applier's scan (nextEntry here,
// scanPatchIndex of format/entry_index.h) and the index of a whole file
// (readPatchIndex there) are all this walk. They differ in where they stop
// (the applier where the file header's count says, the index at the end of
// the file) and in what they make of a header that is not there, which the
// walk tells them apart.
#ifndef DREVIX_FORMAT_ENTRY_WALK_H_
#define DREVIX_FORMAT_ENTRY_WALK_H_

#include <array>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "digest/md5.h"
#include "drevix/errors.h"
#include "format/format.h"

namespace drevix {

// Reads at offsets of an open patch file.
class PatchSource {
 public:
  virtual ~PatchSource() = default;
  // Reads up to `size` bytes at `offset` and tells how many it read: fewer
  // only where the file ends or a read fails.
  virtual size_t readAt(uint64_t offset, uint8_t* out, size_t size) = 0;
};

// A stdio stream, which it positions itself before each read.
class StdioSource final : public PatchSource {
 public:
  explicit StdioSource(FILE* file) : file_(file) {}
  size_t readAt(uint64_t offset, uint8_t* out, size_t size) override;

 private:
  FILE* file_;
};

// A descriptor read as a file of `size` bytes: nothing past that is read.
// A read that fails, or a file that ends before `size`, is told by error()
// (kPatchUnreadable, with the cause) until the next read.
class DescriptorSource final : public PatchSource {
 public:
  DescriptorSource(int fd, uint64_t size) : fd_(fd), size_(size) {}
  size_t readAt(uint64_t offset, uint8_t* out, size_t size) override;
  const Error& error() const { return error_; }

 private:
  int fd_;
  uint64_t size_;
  Error error_;
};

// Another source read a block at a time, so that headers lying close
// together cost one read: a read that the block last read does not hold
// reads the aligned block (two, when it crosses into the next) around it,
// as a stdio stream's buffer would. Reads longer than a block go through.
class BlockSource final : public PatchSource {
 public:
  static constexpr size_t kBlockSize = 4096;

  explicit BlockSource(PatchSource& source) : source_(source), block_(2 * kBlockSize) {}
  size_t readAt(uint64_t offset, uint8_t* out, size_t size) override;

 private:
  PatchSource& source_;
  std::vector<uint8_t> block_;
  uint64_t start_ = 0;  // file offset of block_[0]
  size_t held_ = 0;     // bytes of block_ read there
};

enum class WalkStep {
  kRead,             // the header was read and begins with its magic
  kShort,            // fewer bytes than a header could be read there
  kWrongMagic,       // it does not begin with its magic
  kBeyondPositions,  // the next header would start at 2^63 or beyond
};

// One entry header as the walk read it.
struct WalkedEntry {
  uint64_t number = 0;  // 1-based position in the file
  uint64_t offset = 0;  // file offset of its header
  std::array<uint8_t, kEntryHeaderSize> raw{};

  uint64_t payloadLength() const { return decodePlain64(raw.data() + kPayloadLengthOffset); }
};

class EntryWalk {
 public:
  explicit EntryWalk(PatchSource& source) : source_(source) {}

  // Reads the file header; on kRead, entryCount() is what it announces.
  WalkStep readFileHeader();
  uint64_t entryCount() const { return entryCount_; }

  // Goes on from an entry read before, by a walk kept between calls.
  void resumeAfter(uint64_t number, uint64_t offset, uint64_t payloadLength);

  // Where the next header starts: 16 for the first, else right behind the
  // last entry read. False when that is 2^63 or beyond.
  bool nextOffset(uint64_t& offset) const;

  // Reads the next header into `entry`. On anything but kRead the walk
  // stays where it was.
  WalkStep next(WalkedEntry& entry);

 private:
  PatchSource& source_;
  uint64_t entryCount_ = 0;
  uint64_t entriesRead_ = 0;
  uint64_t lastOffset_ = 0;
  uint64_t lastPayloadLength_ = 0;
};

// Whether the applier's scan, having read `entriesRead` entries, reads
// another of a file whose header announces `entryCount` (both compared
// signed). The first entry is read whatever the count says.
inline bool scanGoesOn(int64_t entriesRead, int64_t entryCount) { return entriesRead < entryCount; }

// The applier's scan: the state of one walk kept between calls, and, once an
// entry is found, the record that locates it. A plain value: it owns nothing.
// It is not an index entry (format/entry_index.h) because the lookup of one
// old file holds no index: it keeps only the header it stands on, so that
// DrevixApply's memory stays the same for any number of entries, and it
// reads the count and offsets signed, as the applier compares them.
struct EntryCursor {
  int64_t entryIndex = 0;      // headers read so far; 1-based number of the current entry
  int64_t entryCount = 0;      // what the file header announces (plain reading, compared signed)
  int64_t entryOffset = 0;     // file offset of the current entry's header
  uint64_t payloadLength = 0;  // current entry's payload length (plain reading)
  Digest oldDigest;
  Digest newDigest;
  bool headerRead = false;
};

// nextEntry results.
inline constexpr int kEntryRead = 0;
inline constexpr int kEntriesEnd = -1;    // end of the entries, or a header cut short
inline constexpr int kEntryDamaged = -2;  // wrong magic, or an offset beyond any file position

// Reads the next entry header into the cursor. Positions `patch` itself.
// A call that fails leaves the cursor's entry as it was.
int nextEntry(FILE* patch, EntryCursor& cursor);

}  // namespace drevix

#endif  // DREVIX_FORMAT_ENTRY_WALK_H_
