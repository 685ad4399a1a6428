/*
 * Steps through a patch file's headers, with the reading left to interchangeable sources.
 * EntryWalk remembers the last entry's number, offset and payload length, computes the next
 * header's offset from them, and moves on only when a header was read whole with its magic.
 * nextEntry builds a new walk on each call and carries its state across calls in the caller's
 * cursor.
 */
#include "format/entry_walk.h"

#include <sys/types.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "common/read_at.h"

namespace drevix {

size_t StdioSource::readAt(uint64_t offset, uint8_t* out, size_t size) {
  if (offset > static_cast<uint64_t>(INT64_MAX) || fseeko(file_, static_cast<off_t>(offset), SEEK_SET) != 0) return 0;
  return std::fread(out, 1, size, file_);
}

size_t DescriptorSource::readAt(uint64_t offset, uint8_t* out, size_t size) {
  error_ = {};
  // Being past the end is no error: the count is 0 and error() stays empty, which is how callers
  // tell it from a failed read.
  if (offset >= size_) return 0;
  size_t want = static_cast<size_t>(std::min<uint64_t>(size, size_ - offset));
  // Qualified because the member of the same name hides the free function. A failure counts as 0
  // bytes, even if some arrived.
  error_ = drevix::readAt(fd_, offset, out, want, ErrorCode::kPatchUnreadable);
  return error_ ? 0 : want;
}

size_t BlockSource::readAt(uint64_t offset, uint8_t* out, size_t size) {
  if (size > kBlockSize) return source_.readAt(offset, out, size);
  // The order matters: the first two tests keep the subtractions after them from wrapping.
  if (offset < start_ || offset - start_ > held_ || held_ - (offset - start_) < size) {
    start_ = offset - offset % kBlockSize;
    // A read of 88 bytes at 4050 ends at 4138, past the block's 4096, so both blocks are fetched.
    // As size is at most one block, two are enough.
    size_t span = offset - start_ + size > kBlockSize ? 2 * kBlockSize : kBlockSize;
    held_ = source_.readAt(start_, block_.data(), span);
  }
  // The block read may end before `offset`: where the file ends.
  size_t from = static_cast<size_t>(offset - start_);
  if (from >= held_) return 0;
  size_t count = std::min(size, held_ - from);
  std::memcpy(out, block_.data() + from, count);
  return count;
}

WalkStep EntryWalk::readFileHeader() {
  uint8_t header[kPatchFileHeaderSize];
  if (source_.readAt(0, header, sizeof header) != sizeof header) return WalkStep::kShort;
  if (!hasFileMagic(header)) return WalkStep::kWrongMagic;
  entryCount_ = decodePlain64(header + kEntryCountOffset);
  // Puts the walk back before the first entry, so nextOffset answers 16.
  entriesRead_ = 0;
  return WalkStep::kRead;
}

void EntryWalk::resumeAfter(uint64_t number, uint64_t offset, uint64_t payloadLength) {
  entriesRead_ = number;
  lastOffset_ = offset;
  lastPayloadLength_ = payloadLength;
}

bool EntryWalk::nextOffset(uint64_t& offset) const {
  if (entriesRead_ == 0) {
    offset = kPatchFileHeaderSize;
    return true;
  }
  // Compared by subtraction so that no sum can overflow. After an entry at 16, a payload of limit
  // - 16 puts the next header at INT64_MAX, and one byte more gives false.
  uint64_t limit = static_cast<uint64_t>(INT64_MAX) - kEntryHeaderSize;
  if (lastOffset_ > limit || lastPayloadLength_ > limit - lastOffset_) return false;
  offset = lastOffset_ + kEntryHeaderSize + lastPayloadLength_;
  return true;
}

WalkStep EntryWalk::next(WalkedEntry& entry) {
  uint64_t offset;
  if (!nextOffset(offset)) return WalkStep::kBeyondPositions;
  // Read into a local, so a failed step leaves the caller's entry untouched.
  WalkedEntry read;
  if (source_.readAt(offset, read.raw.data(), kEntryHeaderSize) != kEntryHeaderSize) return WalkStep::kShort;
  if (!hasEntryMagic(read.raw.data())) return WalkStep::kWrongMagic;
  read.number = entriesRead_ + 1;
  read.offset = offset;
  resumeAfter(read.number, offset, read.payloadLength());
  entry = read;
  return WalkStep::kRead;
}

int nextEntry(FILE* patch, EntryCursor& cursor) {
  StdioSource source(patch);
  EntryWalk walk(source);
  if (!cursor.headerRead) {
    WalkStep step = walk.readFileHeader();
    if (step != WalkStep::kRead) return step == WalkStep::kWrongMagic ? kEntryDamaged : kEntriesEnd;
    cursor = EntryCursor{};
    cursor.entryCount = static_cast<int64_t>(walk.entryCount());
    // Set before any entry is read. If the first one then fails, a later call finds entryIndex 0,
    // and resumeAfter with 0 leads back to offset 16, provided the count is above 0.
    cursor.headerRead = true;
  } else {
    if (!scanGoesOn(cursor.entryIndex, cursor.entryCount)) return kEntriesEnd;
    walk.resumeAfter(static_cast<uint64_t>(cursor.entryIndex), static_cast<uint64_t>(cursor.entryOffset),
                     cursor.payloadLength);
  }
  WalkedEntry entry;
  switch (walk.next(entry)) {
    case WalkStep::kRead: break;
    case WalkStep::kShort: return kEntriesEnd;
    case WalkStep::kWrongMagic:
    case WalkStep::kBeyondPositions: return kEntryDamaged;
  }
  // Written only after success. The offset fits a signed value because nextOffset gives none above
  // INT64_MAX.
  cursor.entryIndex = static_cast<int64_t>(entry.number);
  cursor.entryOffset = static_cast<int64_t>(entry.offset);
  cursor.payloadLength = entry.payloadLength();
  cursor.oldDigest = readDigest(entry.raw.data() + kOldDigestOffset);
  cursor.newDigest = readDigest(entry.raw.data() + kNewDigestOffset);
  return kEntryRead;
}

}  // namespace drevix
