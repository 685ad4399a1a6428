/*
 * Collects finished entries in one scratch file and remembers where each lies. Both ways in
 * reserve a stretch by advancing an atomic end, then write at that fixed offset, so callers on
 * several threads need no lock. `create` must come first, as it supplies the file and the name
 * used in messages.
 */
#include "authoring/patchfile/entry_spill.h"

#include <algorithm>

#include "authoring/patchfile/file_content.h"
#include "common/copy_file.h"
#include "common/write_all.h"

namespace drevix {
Error EntrySpill::create(const std::string& patch) {
  patch_ = patch;
  return createScratchBeside(patch, fd_);
}

Error EntrySpill::store(const std::vector<uint8_t>& entry, SpilledEntry& where) {
  // Each store takes its own stretch of the file, so none waits for another.
  where.offset = end_.fetch_add(entry.size());
  where.length = entry.size();
  // An entry shorter than a header fills only part of the array, so neither side is overrun.
  std::copy_n(entry.begin(), std::min(entry.size(), where.header.size()), where.header.begin());
  if (entry.size() >= kEntryHeaderSize + kCodecDescriptorSize) {
    std::copy_n(entry.begin() + kEntryHeaderSize, kCodecDescriptorSize, where.descriptor.begin());
  }
  // A failed write does not give its stretch back, since later ones may already lie behind it.
  if (!writeAllAt(fd_.get(), where.offset, entry.data(), entry.size())) {
    return errnoFailure(ErrorCode::kCannotWrite, "cannot write", patch_);
  }
  return {};
}

Error EntrySpill::copy(int from, const std::string& file, ErrorCode unreadable, uint64_t offset, uint64_t length,
                       SpilledEntry& where) {
  where.offset = end_.fetch_add(length);
  where.length = length;
  size_t headerSize = static_cast<size_t>(std::min<uint64_t>(length, where.header.size()));
  if (Error error = readAt(from, offset, where.header.data(), headerSize, unreadable, "cannot read " + file + ": ")) {
    return error;
  }
  CopyRequest request = copyOfRange(from, file, unreadable, offset, length);
  request.to = fd_.get();
  request.toOffset = where.offset;
  request.writeAction = "cannot write " + patch_;
  return copyBytes(request);
}

AddedEntry EntrySpill::added(const SpilledEntry& entry) const {
  AddedEntry added;
  // The descriptor stays owned by this object, which must outlive the use of the result.
  added.fd = fd_.get();
  added.offset = entry.offset;
  added.length = entry.length;
  added.file = "a temporary file beside " + patch_;
  return added;
}

}  // namespace drevix
