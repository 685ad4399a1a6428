#include "applier/apply.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <string>

#include "applier/reconstruct.h"
#include "applier/tempfile.h"
#include "common/error.h"
#include "common/regular_file.h"
#include "common/signal_cleanup.h"
#include "common/stdio_file.h"
#include "format/format.h"
#include "format/windowed_file.h"

namespace drevix {
namespace {

constexpr int64_t kContentPiece = 65536;
constexpr size_t kStreamWindow = 65536;

// The temporary file of one application. It is removed when the object goes
// unless moveIntoPlace took it over (renamed it, or kept it on purpose), and
// by a terminating signal before that.
class TempFile {
 public:
  bool create() {
    TerminatingSignalsBlocked blocked;
    if (makeTempFile(path_.data()) != 0) return false;
    if (owner_.own(AT_FDCWD, path_.data())) return true;
    unlink(path_.data());
    return false;
  }
  const char* path() const { return path_.data(); }

 private:
  std::array<char, kTempPathSize> path_{};
  OwnedTempFile owner_;
};

bool readContent(FILE* file, uint8_t* buffer, int64_t size) {
  if (fseeko(file, 0, SEEK_SET) != 0) return false;
  int64_t done = 0;
  while (done < size) {
    size_t got = std::fread(buffer + done, 1, static_cast<size_t>(std::min(size - done, kContentPiece)), file);
    if (got == 0) return false;
    done += static_cast<int64_t>(got);
  }
  return true;
}

bool writeContent(FILE* file, const uint8_t* buffer, int64_t size) {
  int64_t done = 0;
  while (done < size) {
    size_t put = std::fwrite(buffer + done, 1, static_cast<size_t>(std::min(size - done, kContentPiece)), file);
    if (put == 0) return false;
    done += static_cast<int64_t>(put);
  }
  return true;
}

// Gives the written temporary file the old file's owner, group and mode and
// the entry's time, and closes it. A rename carries all of them along.
bool finishTempFile(FilePtr& temp, const struct stat& oldStatus, time_t newTime) {
  if (std::fflush(temp.get()) != 0) {
    closeFile(temp);
    return false;
  }
  int fd = fileno(temp.get());
  // Owner before mode: changing the owner may clear set-id bits.
  if (fchown(fd, oldStatus.st_uid, oldStatus.st_gid) != 0) {
    // Only the superuser may give a file away; the mode is still copied.
  }
  fchmod(fd, oldStatus.st_mode & 07777);
  const timespec times[2] = {{newTime, 0}, {newTime, 0}};
  futimens(fd, times);  // a file without the entry's time is still the new file
  return closeFile(temp);
}

// The reconstruction reads the entry's three streams in turns from one
// stream over the patch file that keeps a window for each of them.
ReconstructResult rebuild(FILE* patch, const uint8_t header[kEntryHeaderSize], const uint8_t* oldContent,
                          uint8_t* newContent) {
  int64_t payloadStart = ftello(patch);
  if (payloadStart < 0) return kReconstructCannotRead;
  FilePtr windowed = openWindowedFile(fileno(patch), 3, kStreamWindow);
  if (!windowed) return kReconstructNoMemory;
  if (fseeko(windowed.get(), payloadStart, SEEK_SET) != 0) return kReconstructCannotRead;
  return reconstructNewData(windowed.get(), header, oldContent, newContent);
}

Error errorOf(ReconstructResult result, const char* patchPath, int64_t entryOffset) {
  std::string entry = "the entry at offset " + std::to_string(entryOffset) + " of " + patchPath;
  switch (result) {
    case kReconstructOk: return {};
    case kReconstructCorrupt: return {ErrorCode::kPatchDamaged, entry + " is damaged"};
    case kReconstructCannotRead: return errnoError(ErrorCode::kPatchUnreadable, "cannot read", patchPath);
    case kReconstructNoMemory: return {ErrorCode::kNoMemory, "not enough memory to rebuild " + entry};
  }
  return {ErrorCode::kInternal, "unknown result of rebuilding " + entry};
}

Error cannotWrite(const char* what, const char* path) { return errnoError(ErrorCode::kCannotWrite, what, path); }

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
  return applyStatusOf(applyEntryAt(oldPath, newPath, patchPath, cursor.entryOffset, upToDate));
}

Error applyEntryAt(const char* oldPath, const char* newPath, const char* patchPath, int64_t entryOffset,
                   bool& upToDate) {
  upToDate = false;
  FilePtr old = openRegularFile(oldPath);
  if (!old) return errnoError(ErrorCode::kOldUnreadable, "cannot open", oldPath);
  FilePtr patch = openRegularFile(patchPath);
  if (!patch) return errnoError(ErrorCode::kPatchUnreadable, "cannot open", patchPath);

  TempFile temp;
  if (!temp.create()) return cannotWrite("cannot create a temporary file like", kTempTemplate);
  FilePtr out = openFile(temp.path(), "wb");
  if (!out) return cannotWrite("cannot open", temp.path());

  uint8_t header[kEntryHeaderSize];
  // A failed seek would read the header from the wrong place.
  errno = 0;
  if (entryOffset < 0 || fseeko(patch.get(), entryOffset, SEEK_SET) != 0 ||
      std::fread(header, 1, sizeof header, patch.get()) != sizeof header) {
    if (errno == 0) return {ErrorCode::kPatchUnreadable, std::string(patchPath) + " ends before the entry's header"};
    return errnoError(ErrorCode::kPatchUnreadable, "cannot read", patchPath);
  }
  if (!hasEntryMagic(header)) {
    return {ErrorCode::kPatchDamaged,
            std::string(patchPath) + " has no entry header at offset " + std::to_string(entryOffset)};
  }
  uint64_t oldSize = decodePlain64(header + kOldSizeOffset);
  uint64_t newSize = decodePlain64(header + kNewSizeOffset);

  if (fseeko(old.get(), 0, SEEK_END) != 0) return errnoError(ErrorCode::kOldUnreadable, "cannot read", oldPath);
  int64_t oldLength = ftello(old.get());
  if (oldLength < 0) return errnoError(ErrorCode::kOldUnreadable, "cannot read", oldPath);
  // Another run may have put the new content in place since the lookup.
  bool mayBeNew = static_cast<uint64_t>(oldLength) == newSize;
  Error mismatch{ErrorCode::kEntryMismatch, std::string(oldPath) + " is not the file the entry is made for"};
  if (static_cast<uint64_t>(oldLength) != oldSize && !mayBeNew) return mismatch;

  HeapBytes oldContent = allocateBytes(static_cast<uint64_t>(oldLength));
  if (!oldContent) return {ErrorCode::kNoMemoryForOld, std::string("not enough memory to hold ") + oldPath};
  if (oldLength == 0) return {ErrorCode::kOldUnreadable, std::string(oldPath) + " is empty; an empty file cannot be patched"};
  if (!readContent(old.get(), oldContent.get(), oldLength)) {
    return errnoError(ErrorCode::kOldUnreadable, "cannot read", oldPath);
  }
  Digest digest;
  digestBuffer(oldContent.get(), oldLength, digest);
  if (static_cast<uint64_t>(oldLength) != oldSize || digest != readDigest(header + kOldDigestOffset)) {
    upToDate = mayBeNew && digest == readDigest(header + kNewDigestOffset);
    return upToDate ? Error() : mismatch;
  }
  // Owner, group and mode of the file that was read, not of whatever its
  // name may lead to by now.
  struct stat oldStatus;
  if (fstat(fileno(old.get()), &oldStatus) != 0) return errnoError(ErrorCode::kOldUnreadable, "cannot examine", oldPath);

  HeapBytes newContent = allocateBytes(newSize);
  if (!newContent) return {ErrorCode::kNoMemory, "not enough memory to hold the new content"};
  Error rebuilt = errorOf(rebuild(patch.get(), header, oldContent.get(), newContent.get()), patchPath, entryOffset);
  oldContent.reset();
  if (rebuilt) return rebuilt;
  // The allocation succeeded, so newSize is below 2^63 here.
  int64_t newLength = static_cast<int64_t>(newSize);

  // Never put in place content other than what the entry names.
  digestBuffer(newContent.get(), newLength, digest);
  if (digest != readDigest(header + kNewDigestOffset)) {
    return {ErrorCode::kPatchDamaged, "the entry at offset " + std::to_string(entryOffset) + " of " + patchPath +
                                          " rebuilds another content than its new digest names"};
  }

  if (newLength == 0) return {ErrorCode::kCannotWrite, "an empty new content is never put in place"};
  if (!writeContent(out.get(), newContent.get(), newLength)) return cannotWrite("cannot write", temp.path());
  newContent.reset();
  old.reset();
  time_t newTime = static_cast<time_t>(unixSecondsFromFileTime(decodePlain64(header + kNewTimeOffset)));
  if (!finishTempFile(out, oldStatus, newTime)) return cannotWrite("cannot write", temp.path());
  patch.reset();

  // A failed move leaves the temporary file to `temp`, which removes it
  // unless moveIntoPlace kept it as the only complete copy, or renamed it
  // into place and then could not sync the directory.
  switch (moveIntoPlace(temp.path(), newPath)) {
    case kMoved: return {};
    case kMoveDamagedTarget:
      return {ErrorCode::kCannotWrite, std::string("cannot rewrite ") + newPath + "; the new content is kept in " +
                                           temp.path()};
    case kMoveNotDurable:
      return {ErrorCode::kCannotWrite, std::string(newPath) + " is in place, but its folder cannot be synced"};
    default: return {ErrorCode::kCannotWrite, std::string("cannot put the new content at ") + newPath};
  }
}

}  // namespace drevix
