#include "applier/lookup.h"

#include <sys/types.h>

#include <cstdint>

#include "applier/regular_file.h"
#include "common/error.h"
#include "common/stdio_file.h"
#include "format/format.h"
#include "format/lookup_rule.h"

namespace drevix {
namespace {

bool readAt(FILE* file, int64_t offset, uint8_t* buffer, size_t size) {
  if (fseeko(file, offset, SEEK_SET) != 0) return false;
  return std::fread(buffer, 1, size, file) == size;
}

}  // namespace

int nextEntry(FILE* patch, EntryCursor& cursor) {
  int64_t offset;
  if (!cursor.headerRead) {
    uint8_t fileHeader[kPatchFileHeaderSize];
    if (!readAt(patch, 0, fileHeader, sizeof fileHeader)) return kEntriesEnd;
    if (!hasFileMagic(fileHeader)) return kEntryDamaged;
    cursor = EntryCursor{};
    cursor.entryCount = static_cast<int64_t>(decodePlain64(fileHeader + kEntryCountOffset));
    cursor.headerRead = true;
    // The first entry is read whatever the count says.
    offset = kPatchFileHeaderSize;
  } else {
    if (cursor.entryIndex >= cursor.entryCount) return kEntriesEnd;
    // A next entry at 2^63 or beyond cannot be a file position.
    uint64_t limit = static_cast<uint64_t>(INT64_MAX) - kEntryHeaderSize - static_cast<uint64_t>(cursor.entryOffset);
    if (cursor.payloadLength > limit) return kEntryDamaged;
    offset = cursor.entryOffset + static_cast<int64_t>(kEntryHeaderSize + cursor.payloadLength);
  }

  uint8_t header[kEntryHeaderSize];
  if (!readAt(patch, offset, header, sizeof header)) return kEntriesEnd;
  if (!hasEntryMagic(header)) return kEntryDamaged;
  cursor.entryIndex += 1;
  cursor.entryOffset = offset;
  cursor.payloadLength = decodePlain64(header + kPayloadLengthOffset);
  cursor.oldDigest = readDigest(header + kOldDigestOffset);
  cursor.newDigest = readDigest(header + kNewDigestOffset);
  return kEntryRead;
}

Error lookUpEntry(const char* oldPath, const char* patchPath, EntryCursor& cursor, LookupResult& result) {
  result = kLookupError;
  // A missing or unreadable patch file simply holds no entry for the old
  // file; nor does anything but a regular file.
  FilePtr patch = openRegularFile(patchPath);
  if (!patch) {
    result = kLookupNoEntry;
    return {};
  }
  Digest oldDigest;
  {
    FilePtr old = openRegularFile(oldPath);
    if (!old) return errnoError(ErrorCode::kOldUnreadable, "cannot open", oldPath);
    if (digestFile(old.get(), oldDigest) != 0) return errnoError(ErrorCode::kOldUnreadable, "cannot read", oldPath);
  }
  EntryCursor scan;
  LookupScan rule(oldDigest);
  int rc;
  while ((rc = nextEntry(patch.get(), scan)) == kEntryRead) {
    if (rule.see(static_cast<size_t>(scan.entryIndex), scan.oldDigest, scan.newDigest)) cursor = scan;
    if (rule.settled()) {
      result = kLookupFound;
      return {};
    }
  }
  // An entry making the content outranks a damaged header behind it.
  bool upToDate = rule.answer().kind == LookupKind::kUpToDate;
  if (upToDate || rc == kEntriesEnd) {
    result = upToDate ? kLookupUpToDate : kLookupNoEntry;
    return {};
  }
  return {ErrorCode::kPatchDamaged, std::string(patchPath) + ": a header after entry " +
                                        std::to_string(scan.entryIndex) + " is damaged"};
}

LookupResult findPatchEntry(const char* oldPath, const char* patchPath, EntryCursor& cursor) {
  LookupResult result;
  lookUpEntry(oldPath, patchPath, cursor, result);
  return result;
}

}  // namespace drevix
