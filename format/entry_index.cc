/*
 * Builds a patch file's in-memory index in two ways, both by stepping an EntryWalk over a
 * PatchSource and appending one IndexedEntry per header. The full reading goes through
 * walkEntries, where readEntryHeader, placePayload and readDescriptor handle each entry in turn
 * and put what they find into index.faults. The applier's scan runs its own loop over block reads
 * and reports how it stopped. Both reset the index and store entryCount before the first entry,
 * because the stopping rule and the wording of faults depend on it.
 */
#include "format/entry_index.h"

#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace drevix {
namespace {

// Reads a descriptor at offsets, up to the end of the file or a read that
// fails.
class OffsetSource final : public PatchSource {
 public:
  explicit OffsetSource(int fd) : fd_(fd) {}

  size_t readAt(uint64_t offset, uint8_t* out, size_t size) override {
    size_t done = 0;
    // The bound keeps offset + done within what a signed off_t can hold. A partial pread is
    // carried on from where it stopped.
    while (done < size && offset <= static_cast<uint64_t>(INT64_MAX) - done) {
      ssize_t got = pread(fd_, out + done, size - done, static_cast<off_t>(offset + done));
      if (got < 0 && errno == EINTR) continue;
      // End of file and a failed read both end in a short count, so a caller cannot tell them
      // apart.
      if (got <= 0) break;
      done += static_cast<size_t>(got);
    }
    return done;
  }

 private:
  int fd_;
};

constexpr uint64_t kTopBit = uint64_t{1} << 63;

std::string bytesText(uint64_t count) { return std::to_string(count) + (count == 1 ? " byte" : " bytes"); }

// A damaged spot behind the entries that entryCount announces is stray data
// rather than a damaged entry.
void noteWalkFault(PatchIndex& index, uint64_t number, uint64_t offset, const std::string& text) {
  // The first entry is read whatever the count says, so damage there stays a fault of entry 1 even
  // when the count is 0. With a count of 1 and one entry read, 3 stray bytes become "3 bytes after
  // entry 1 are not an entry", noted for the file.
  if (number > index.entryCount && !index.entries.empty()) {
    index.faults.push_back(
        {0, bytesText(index.fileSize - offset) + " after entry " + std::to_string(number - 1) + " are not an entry"});
  } else {
    index.faults.push_back({number, text});
  }
}

// Reads the header at `offset` into `entry`; false after noting a fault,
// or with `error` telling why the file cannot be read.
bool readEntryHeader(EntryWalk& walk, const DescriptorSource& source, PatchIndex& index, uint64_t offset,
                     IndexedEntry& entry, Error& error) {
  uint64_t number = index.entries.size() + 1;
  switch (walk.next(entry)) {
    case WalkStep::kRead: break;
    case WalkStep::kShort:
      // The walk reports a failed read and a cut-off header alike as kShort. Only the source's
      // error separates them, and it has to be asked before another read clears it.
      if (source.error()) error = {ErrorCode::kPatchUnreadable, source.error().detail()};
      if (!error) {
        noteWalkFault(index, number, offset,
                      "header is cut short: the file ends " + bytesText(index.fileSize - offset) + " into it");
      }
      return false;
    case WalkStep::kWrongMagic:
    case WalkStep::kBeyondPositions:  // never: every payload placed lies within the file
      noteWalkFault(index, number, offset, "header does not begin with BZ2PATCH");
      return false;
  }
  // The walk fills just the WalkedEntry part of `entry`, so the decoded fields are set here.
  entry.header = decodeEntryHeader(entry.raw.data());
  return true;
}

// Checks that the payload lies in the file; false after noting a fault.
bool placePayload(PatchIndex& index, IndexedEntry& entry) {
  uint64_t payload = entry.payloadLength();
  // Tested first, so that such a length gets its own wording instead of a huge overrun.
  if (payload & kTopBit) {
    index.faults.push_back({entry.number, "payloadLength has its top bit set"});
    return false;
  }
  // Cannot wrap: the source gives nothing past fileSize, so a header read whole ends within it.
  // With fileSize 200 and offset 16, room is 96, and a payload of 100 runs 4 bytes past the end.
  uint64_t room = index.fileSize - entry.offset - kEntryHeaderSize;
  if (payload > room) {
    index.faults.push_back({entry.number, "payload runs " + bytesText(payload - room) + " past the end of the file"});
    return false;
  }
  entry.payloadInFile = true;
  return true;
}

// A coded entry's descriptor, when its payload holds one whole.
void readDescriptor(DescriptorSource& source, IndexedEntry& entry) {
  // A payload too short for a descriptor is no fault here; descriptorRead stays false, so check it
  // before using `descriptor`.
  if (!entry.header.coded || entry.payloadLength() < kCodecDescriptorSize) return;
  entry.descriptorRead = source.readAt(entry.offset + kEntryHeaderSize, entry.descriptor.data(),
                                       kCodecDescriptorSize) == kCodecDescriptorSize;
}

// To the end of the file, whatever the count says.
Error walkEntries(EntryWalk& walk, DescriptorSource& source, PatchIndex& index) {
  for (uint64_t offset; walk.nextOffset(offset) && offset < index.fileSize;) {
    IndexedEntry entry;
    Error error;
    if (!readEntryHeader(walk, source, index, offset, entry, error)) return error;
    bool placed = placePayload(index, entry);
    if (placed) readDescriptor(source, entry);
    // An entry whose payload does not fit is still kept, as the last one, with payloadInFile
    // false. The walk stops after it because no next header can be located.
    index.entries.push_back(entry);
    if (!placed) return {};
  }
  // Reached only when the entries were followed to the end of the file; a walk stopped by a fault
  // does not also report the count.
  if (index.entryCount != index.entries.size()) {
    index.faults.push_back({0, "entryCount is " + std::to_string(index.entryCount) + " but the file holds " +
                                   std::to_string(index.entries.size()) +
                                   (index.entries.size() == 1 ? " entry" : " entries")});
  }
  return {};
}

}  // namespace

IndexedEntry placedEntry(uint64_t number, uint64_t offset, const std::array<uint8_t, kEntryHeaderSize>& raw,
                         const uint8_t* descriptor) {
  IndexedEntry entry;
  entry.number = number;
  entry.offset = offset;
  entry.raw = raw;
  entry.header = decodeEntryHeader(raw.data());
  entry.payloadInFile = true;
  // A descriptor passed for an entry that is not coded is ignored. Otherwise the pointer must have
  // kCodecDescriptorSize bytes behind it.
  if (descriptor && entry.header.coded) {
    std::copy(descriptor, descriptor + kCodecDescriptorSize, entry.descriptor.begin());
    entry.descriptorRead = true;
  }
  return entry;
}

std::string describeFault(const PatchFault& fault) {
  if (fault.entry == 0) return "file: " + fault.text;
  return "entry " + std::to_string(fault.entry) + ": " + fault.text;
}

std::vector<EntryKey> keysOf(const PatchIndex& index) {
  std::vector<EntryKey> keys;
  keys.reserve(index.entries.size());
  for (const IndexedEntry& entry : index.entries) keys.push_back(entry.key());
  return keys;
}

// Applies the scan's stopping rule to an index already built. With two entries held, a count of 0
// gives 1 and a count of 5 gives 2; a count of 2^63 or more turns negative when signed and gives
// 1.
size_t scannedLength(const PatchIndex& index) {
  size_t length = 0;
  while (length < index.entries.size() &&
         (length == 0 || scanGoesOn(static_cast<int64_t>(length), static_cast<int64_t>(index.entryCount)))) {
    ++length;
  }
  return length;
}

Error readPatchIndex(int fd, uint64_t fileSize, PatchIndex& index) {
  index = PatchIndex{};
  index.fileSize = fileSize;
  // With this size ruled out, a short file header below can only come from a read that failed,
  // which is why the default case quotes the source's error.
  if (fileSize < kPatchFileHeaderSize) {
    return {ErrorCode::kPatchDamaged, "not a patch file: it is shorter than the 16-byte file header"};
  }
  DescriptorSource source(fd, fileSize);
  EntryWalk walk(source);
  switch (walk.readFileHeader()) {
    case WalkStep::kRead: break;
    case WalkStep::kWrongMagic: return {ErrorCode::kPatchDamaged, "not a patch file: it does not begin with DREVFILE"};
    default: return {ErrorCode::kPatchUnreadable, "cannot read the file header: " + source.error().detail()};
  }
  index.entryCount = walk.entryCount();
  return walkEntries(walk, source, index);
}

ScanEnd scanPatchIndex(int fd, PatchIndex& index) {
  index = PatchIndex{};
  OffsetSource offsets(fd);
  BlockSource source(offsets);
  EntryWalk walk(source);
  WalkStep step = walk.readFileHeader();
  if (step != WalkStep::kRead) return step == WalkStep::kWrongMagic ? ScanEnd::kDamaged : ScanEnd::kEnd;
  index.entryCount = walk.entryCount();
  const int64_t count = static_cast<int64_t>(index.entryCount);
  for (;;) {
    // Asked only once an entry is held: with a count of 0 the first is read, then 1 < 0 fails and
    // the scan ends.
    if (!index.entries.empty() && !scanGoesOn(static_cast<int64_t>(index.entries.size()), count)) return ScanEnd::kEnd;
    IndexedEntry entry;
    switch (walk.next(entry)) {
      case WalkStep::kRead: break;
      case WalkStep::kShort: return ScanEnd::kEnd;
      case WalkStep::kWrongMagic:
      // Can happen here, unlike in the full reading, because payload lengths are followed without
      // checking them against the file's size.
      case WalkStep::kBeyondPositions: return ScanEnd::kDamaged;
    }
    entry.header = decodeEntryHeader(entry.raw.data());
    index.entries.push_back(entry);
  }
}

}  // namespace drevix
