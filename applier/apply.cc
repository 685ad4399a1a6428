#include "applier/apply.h"

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>
#include <utime.h>

#include <algorithm>

#include "applier/format.h"
#include "applier/reconstruct.h"
#include "common/stdio_file.h"
#include "applier/tempfile.h"
#include "applier/windowed_file.h"

namespace drevix {
namespace {

constexpr int64_t kContentPiece = 65536;
constexpr size_t kStreamWindow = 65536;

// Removes the temporary file when an application is abandoned before the move.
class TempFileGuard {
 public:
  explicit TempFileGuard(const char* path) : path_(path) {}
  ~TempFileGuard() {
    if (path_ != nullptr) unlink(path_);
  }
  void release() { path_ = nullptr; }

 private:
  const char* path_;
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

// The reconstruction reads the entry's three streams in turns from one
// stream over the patch file that keeps a window for each of them.
int rebuild(FILE* patch, const uint8_t header[kEntryHeaderSize], const uint8_t* oldContent, uint8_t* newContent) {
  int64_t payloadStart = ftello(patch);
  FilePtr windowed = openWindowedFile(fileno(patch), 3, kStreamWindow);
  if (payloadStart < 0 || !windowed || fseeko(windowed.get(), payloadStart, SEEK_SET) != 0) {
    return kReconstructCannotRead;
  }
  return reconstructNewData(windowed.get(), header, oldContent, newContent);
}

}  // namespace

ApplyStatus applyPatchEntry(const char* oldPath, const char* newPath, const char* patchPath,
                            const EntryCursor& cursor) {
  FilePtr old = openFile(oldPath, "rb");
  if (!old) return kApplyOldUnreadable;
  FilePtr patch = openFile(patchPath, "rb");
  if (!patch) return kApplyPatchUnreadable;

  char tempPath[256];
  if (makeTempFile(tempPath) != 0) return kApplyCannotWrite;
  TempFileGuard tempGuard(tempPath);
  FilePtr temp = openFile(tempPath, "wb");
  if (!temp) return kApplyCannotWrite;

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
  if (static_cast<uint64_t>(oldLength) != oldSize) return kApplyCorrupt;
  // From here oldSize is a real file length, so it fits the signed range.

  HeapBytes oldContent = allocateBytes(oldSize);
  if (!oldContent) return kApplyNoMemoryForOld;
  if (oldSize == 0) return kApplyOldUnreadable;  // an empty old file cannot be patched
  if (!readContent(old.get(), oldContent.get(), oldLength)) return kApplyOldUnreadable;
  Digest digest;
  digestBuffer(oldContent.get(), oldLength, digest);
  if (digest != readDigest(header + kOldDigestOffset)) return kApplyCorrupt;

  HeapBytes newContent = allocateBytes(newSize);
  if (!newContent) return kApplyNoMemoryForNew;
  int rebuilt = rebuild(patch.get(), header, oldContent.get(), newContent.get());
  oldContent.reset();
  if (rebuilt != kReconstructOk) return static_cast<ApplyStatus>(rebuilt);
  // The allocation succeeded, so newSize is below 2^63 here.
  int64_t newLength = static_cast<int64_t>(newSize);

  // Never put in place content other than what the entry names.
  digestBuffer(newContent.get(), newLength, digest);
  if (digest != readDigest(header + kNewDigestOffset)) return kApplyCorrupt;

  if (newLength == 0) return kApplyCannotWrite;  // an empty new content is never put in place
  if (!writeContent(temp.get(), newContent.get(), newLength)) return kApplyCannotWrite;
  newContent.reset();
  old.reset();
  if (!closeFile(temp)) return kApplyCannotWrite;
  patch.reset();

  struct stat oldStatus;
  if (stat(oldPath, &oldStatus) == 0) {
    if (chown(tempPath, oldStatus.st_uid, oldStatus.st_gid) != 0) {
      // Only the superuser may give a file away; the mode is still copied.
    }
    chmod(tempPath, oldStatus.st_mode & 07777);
  }

  if (moveIntoPlace(tempPath, newPath) != 0) {
    tempGuard.release();
    return kApplyCannotWrite;
  }
  tempGuard.release();

  struct utimbuf times;
  times.actime = times.modtime = static_cast<time_t>(unixSecondsFromFileTime(decodePlain64(header + kNewTimeOffset)));
  utime(newPath, &times);
  return kApplyOk;
}

}  // namespace drevix
