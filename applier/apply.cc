#include "applier/apply.h"

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>

#include "applier/new_writer.h"
#include "applier/reconstruct.h"
#include "applier/staged_file.h"
#include "common/error.h"
#include "common/file_stamp.h"
#include "common/holdable.h"
#include "common/regular_file.h"
#include "common/stdio_file.h"
#include "format/format.h"
#include "format/old_windows.h"

namespace drevix {
namespace {

// The entry's header, read as one block at `entryOffset`; the failure, if
// any, is told only once the temporary file exists, as it always was.
struct HeaderRead {
  uint8_t bytes[kEntryHeaderSize];
  bool read = false;
  int error = 0;  // errno of a failed read; 0 when the file ended
};

HeaderRead readHeader(FILE* patch, int64_t entryOffset) {
  HeaderRead header;
  errno = 0;
  header.read = entryOffset >= 0 && fseeko(patch, entryOffset, SEEK_SET) == 0 &&
                std::fread(header.bytes, 1, sizeof header.bytes, patch) == sizeof header.bytes;
  header.error = header.read ? 0 : errno;
  return header;
}

Error headerFault(const HeaderRead& header, const char* patchPath, int64_t entryOffset) {
  if (!header.read && header.error == 0) {
    return {ErrorCode::kPatchUnreadable, std::string(patchPath) + " ends before the entry's header"};
  }
  if (!header.read) {
    errno = header.error;
    return errnoError(ErrorCode::kPatchUnreadable, "cannot read", patchPath);
  }
  if (!hasEntryMagic(header.bytes)) {
    return {ErrorCode::kPatchDamaged,
            std::string(patchPath) + " has no entry header at offset " + std::to_string(entryOffset)};
  }
  return {};
}

// The reconstruction reads each of the entry's three streams through a
// window of its own over the patch file, positioned after the header.
Error rebuild(FILE* patch, const uint8_t header[kEntryHeaderSize], OldContent& old, NewSink& sink) {
  return reconstructEntry(patch, header, old, sink, true);
}

// A sink that stops taking bytes once a speculative application is
// abandoned, so that its rebuild ends at the next piece.
class AbandonableSink final : public NewSink {
 public:
  AbandonableSink(NewSink& sink, const std::atomic<bool>& abandon) : sink_(sink), abandon_(abandon) {}
  uint8_t* room(int64_t wanted, int64_t& granted) override { return sink_.room(wanted, granted); }
  Error commit(int64_t count) override {
    if (abandon_.load(std::memory_order_relaxed)) return {ErrorCode::kInternal, "the application was abandoned"};
    return sink_.commit(count);
  }

 private:
  NewSink& sink_;
  const std::atomic<bool>& abandon_;
};

// The old file as the entry needs it: the old digest, unless the lookup
// digested this very file and it has not changed since, or digests it
// beside (`vouched`) and is asked before anything is put in place.
Error checkOld(FILE* old, const char* oldPath, const uint8_t header[kEntryHeaderSize], const FileStamp& digested,
               bool vouched, const struct stat& status, bool& upToDate) {
  uint64_t oldSize = decodePlain64(header + kOldSizeOffset);
  bool sizeFits = static_cast<uint64_t>(status.st_size) == oldSize;
  if (sizeFits && (vouched || (digested != FileStamp{} && stampOf(status) == digested))) return {};
  Digest digest;
  if (digestFile(old, digest) != 0) return errnoError(ErrorCode::kOldUnreadable, "cannot read", oldPath);
  if (sizeFits && digest == readDigest(header + kOldDigestOffset)) return {};
  // Another run may have put the new content in place since the lookup.
  upToDate = static_cast<uint64_t>(status.st_size) == decodePlain64(header + kNewSizeOffset) &&
             digest == readDigest(header + kNewDigestOffset);
  return upToDate ? Error() : Error{ErrorCode::kEntryMismatch, std::string(oldPath) + " is not the file the entry is made for"};
}

}  // namespace

ApplyStatus applyStatusOf(const Error& error) {
  switch (error.code()) {
    case ErrorCode::kOk: return kApplyOk;
    case ErrorCode::kPatchUnreadable: return kApplyPatchUnreadable;
    case ErrorCode::kOldUnreadable: return kApplyOldUnreadable;
    case ErrorCode::kNoMemoryForOld: return kApplyNoMemoryForOld;
    case ErrorCode::kNoMemory: return kApplyNoMemoryForNew;
    case ErrorCode::kCannotWrite: return kApplyCannotWrite;
    default: return kApplyCorrupt;  // the entry does not fit, or is damaged
  }
}

ApplyStatus applyPatchEntry(const char* oldPath, const char* newPath, const char* patchPath,
                            const EntryCursor& cursor) {
  bool upToDate = false;
  return applyStatusOf(applyEntryAt(oldPath, newPath, patchPath, cursor.entryOffset, FileStamp{}, nullptr, upToDate));
}

Error applyEntryAt(const char* oldPath, const char* newPath, const char* patchPath, int64_t entryOffset,
                   const FileStamp& digested, const ApplyProgress& progress, bool& upToDate, bool sync,
                   const Speculation* speculation) {
  upToDate = false;
  FilePtr old = openRegularFile(oldPath);
  if (!old) return errnoError(ErrorCode::kOldUnreadable, "cannot open", oldPath);
  FilePtr patch = openRegularFile(patchPath);
  if (!patch) return errnoError(ErrorCode::kPatchUnreadable, "cannot open", patchPath);

  HeaderRead header = readHeader(patch.get(), entryOffset);
  uint64_t newSize = header.read ? decodePlain64(header.bytes + kNewSizeOffset) : 0;
  StagedFile staged;
  if (Error error = staged.create(newPath, header.read && stagesBeside(newPath, newSize))) return error;
  if (Error error = headerFault(header, patchPath, entryOffset)) return error;
  uint64_t oldSize = decodePlain64(header.bytes + kOldSizeOffset);

  // Owner, group and mode of the file that is read, not of whatever its
  // name may lead to by now.
  struct stat oldStatus;
  if (fstat(fileno(old.get()), &oldStatus) != 0) return errnoError(ErrorCode::kOldUnreadable, "cannot examine", oldPath);
  uint64_t oldLength = static_cast<uint64_t>(oldStatus.st_size);
  if (oldLength != oldSize && oldLength != newSize) {
    return {ErrorCode::kEntryMismatch, std::string(oldPath) + " is not the file the entry is made for"};
  }
  OldWindows oldContent(fileno(old.get()), oldStatus.st_size, oldPath);
  if (!holdable(oldLength)) return {ErrorCode::kNoMemoryForOld, std::string("not enough memory to hold ") + oldPath};
  if (Error error = oldContent.allocate()) return error;
  if (oldLength == 0) return {ErrorCode::kOldUnreadable, std::string(oldPath) + " is empty; an empty file cannot be patched"};
  if (Error error = checkOld(old.get(), oldPath, header.bytes, digested, speculation != nullptr, oldStatus, upToDate);
      error || upToDate) {
    return error;
  }

  if (!holdable(newSize)) return {ErrorCode::kNoMemory, "not enough memory to hold the new content"};
  NewWriter writer(staged.fd(), staged.path(), progress, newSize, speculation ? speculation->pairing : nullptr);
  if (Error error = writer.start()) return error;
  std::optional<AbandonableSink> abandonable;
  if (speculation) abandonable.emplace(writer, *speculation->abandon);
  NewSink& sink = abandonable ? static_cast<NewSink&>(*abandonable) : writer;
  if (Error error = rebuild(patch.get(), header.bytes, oldContent, sink)) {
    if (error.code() != ErrorCode::kPatchDamaged) return error;
    return {ErrorCode::kPatchDamaged,
            "the entry at offset " + std::to_string(entryOffset) + " of " + patchPath + ": " + error.detail()};
  }
  Digest digest;
  Error written = writer.finish(digest);

  // Never put in place content other than what the entry names.
  if (digest != readDigest(header.bytes + kNewDigestOffset)) {
    // Blame the old file if it is not the entry's (any more): a write within
    // the clock's granularity leaves its stamp as it was.
    Digest oldDigest;
    if (digestFile(old.get(), oldDigest) != 0 || oldDigest != readDigest(header.bytes + kOldDigestOffset)) {
      return {ErrorCode::kEntryMismatch, std::string(oldPath) + " changed while it was read"};
    }
    return {ErrorCode::kPatchDamaged, "the entry at offset " + std::to_string(entryOffset) + " of " + patchPath +
                                          " rebuilds another content than its new digest names"};
  }
  if (newSize == 0) return {ErrorCode::kCannotWrite, "an empty new content is never put in place"};
  if (written) return written;
  if (speculation && !speculation->mayPlace(stampOf(oldStatus))) {
    return {ErrorCode::kInternal, "the application was abandoned"};
  }
  old.reset();
  patch.reset();
  time_t newTime = static_cast<time_t>(unixSecondsFromFileTime(decodePlain64(header.bytes + kNewTimeOffset)));
  return staged.putInPlace(oldStatus, newTime, newPath, sync);
}

}  // namespace drevix
