#include "applier/apply.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>

#include "applier/format.h"
#include "applier/reconstruct.h"
#include "common/regular_file.h"
#include "common/signal_cleanup.h"
#include "common/stdio_file.h"
#include "applier/tempfile.h"
#include "applier/windowed_file.h"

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
    if (makeTempFile(path_) != 0) return false;
    if (owner_.own(AT_FDCWD, path_)) return true;
    unlink(path_);
    return false;
  }
  const char* path() const { return path_; }

 private:
  char path_[256];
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

ApplyStatus statusOf(ReconstructResult result) {
  switch (result) {
    case kReconstructOk: return kApplyOk;
    case kReconstructCorrupt: return kApplyCorrupt;
    case kReconstructCannotRead: return kApplyPatchUnreadable;
    case kReconstructNoMemory: return kApplyNoMemoryForNew;
  }
  return kApplyCorrupt;
}

}  // namespace

ApplyStatus applyPatchEntry(const char* oldPath, const char* newPath, const char* patchPath,
                            const EntryCursor& cursor) {
  FilePtr old = openRegularFile(oldPath);
  if (!old) return kApplyOldUnreadable;
  FilePtr patch = openRegularFile(patchPath);
  if (!patch) return kApplyPatchUnreadable;

  TempFile temp;
  if (!temp.create()) return kApplyCannotWrite;
  FilePtr out = openFile(temp.path(), "wb");
  if (!out) return kApplyCannotWrite;

  uint8_t header[kEntryHeaderSize];
  // A failed seek would read the header from the wrong place.
  if (fseeko(patch.get(), cursor.entryOffset, SEEK_SET) != 0 ||
      std::fread(header, 1, sizeof header, patch.get()) != sizeof header) {
    return kApplyPatchUnreadable;
  }
  if (!hasEntryMagic(header)) return kApplyCorrupt;
  uint64_t oldSize = decodePlain64(header + kOldSizeOffset);
  uint64_t newSize = decodePlain64(header + kNewSizeOffset);

  if (fseeko(old.get(), 0, SEEK_END) != 0) return kApplyOldUnreadable;
  int64_t oldLength = ftello(old.get());
  if (oldLength < 0) return kApplyOldUnreadable;
  // Another run may have put the new content in place since the lookup.
  bool mayBeNew = static_cast<uint64_t>(oldLength) == newSize;
  if (static_cast<uint64_t>(oldLength) != oldSize && !mayBeNew) return kApplyCorrupt;

  HeapBytes oldContent = allocateBytes(static_cast<uint64_t>(oldLength));
  if (!oldContent) return kApplyNoMemoryForOld;
  if (oldLength == 0) return kApplyOldUnreadable;  // an empty old file cannot be patched
  if (!readContent(old.get(), oldContent.get(), oldLength)) return kApplyOldUnreadable;
  Digest digest;
  digestBuffer(oldContent.get(), oldLength, digest);
  if (static_cast<uint64_t>(oldLength) != oldSize || digest != readDigest(header + kOldDigestOffset)) {
    return mayBeNew && digest == readDigest(header + kNewDigestOffset) ? kApplyUpToDate : kApplyCorrupt;
  }
  // Owner, group and mode of the file that was read, not of whatever its
  // name may lead to by now.
  struct stat oldStatus;
  if (fstat(fileno(old.get()), &oldStatus) != 0) return kApplyOldUnreadable;

  HeapBytes newContent = allocateBytes(newSize);
  if (!newContent) return kApplyNoMemoryForNew;
  ApplyStatus rebuilt = statusOf(rebuild(patch.get(), header, oldContent.get(), newContent.get()));
  oldContent.reset();
  if (rebuilt != kApplyOk) return rebuilt;
  // The allocation succeeded, so newSize is below 2^63 here.
  int64_t newLength = static_cast<int64_t>(newSize);

  // Never put in place content other than what the entry names.
  digestBuffer(newContent.get(), newLength, digest);
  if (digest != readDigest(header + kNewDigestOffset)) return kApplyCorrupt;

  if (newLength == 0) return kApplyCannotWrite;  // an empty new content is never put in place
  if (!writeContent(out.get(), newContent.get(), newLength)) return kApplyCannotWrite;
  newContent.reset();
  old.reset();
  time_t newTime = static_cast<time_t>(unixSecondsFromFileTime(decodePlain64(header + kNewTimeOffset)));
  if (!finishTempFile(out, oldStatus, newTime)) return kApplyCannotWrite;
  patch.reset();

  // A failed move leaves the temporary file to `temp`, which removes it
  // unless moveIntoPlace kept it as the only complete copy.
  return moveIntoPlace(temp.path(), newPath) == kMoved ? kApplyOk : kApplyCannotWrite;
}

}  // namespace drevix
