#include "applier/lookup.h"

#include <sys/stat.h>

#include <string>

#include "common/error.h"
#include "common/file_stamp.h"
#include "common/regular_file.h"
#include "common/stdio_file.h"
#include "format/lookup_rule.h"

namespace drevix {

namespace {

Error digestOld(const char* oldPath, Digest& oldDigest, FileStamp* oldStamp, Md5Pairing* pairing = nullptr) {
  FilePtr old = openRegularFile(oldPath);
  if (!old) return errnoError(ErrorCode::kOldUnreadable, "cannot open", oldPath);
  struct stat before, after;
  bool stamped = fstat(fileno(old.get()), &before) == 0;
  if (digestFile(old.get(), oldDigest, pairing) != 0) {
    return errnoError(ErrorCode::kOldUnreadable, "cannot read", oldPath);
  }
  stamped = stamped && fstat(fileno(old.get()), &after) == 0 && stampOf(before) == stampOf(after);
  if (oldStamp) *oldStamp = stamped ? stampOf(before) : FileStamp{};
  return {};
}

// The lookup rule over the headers `next` reads one at a time (kEntryRead
// while there is one).
template <typename Next>
Error answer(const Digest& oldDigest, const char* patchPath, Next next, EntryCursor& cursor, LookupResult& result) {
  EntryCursor scan;
  LookupScan rule(oldDigest);
  int rc;
  while ((rc = next(scan)) == kEntryRead) {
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

}  // namespace

Error lookUpEntry(const char* oldPath, const char* patchPath, EntryCursor& cursor, LookupResult& result,
                  FileStamp* oldStamp) {
  result = kLookupError;
  // A missing or unreadable patch file simply holds no entry for the old
  // file; nor does anything but a regular file.
  FilePtr patch = openRegularFile(patchPath);
  if (!patch) {
    result = kLookupNoEntry;
    return {};
  }
  Digest oldDigest;
  if (Error error = digestOld(oldPath, oldDigest, oldStamp)) return error;
  return answer(oldDigest, patchPath, [&](EntryCursor& scan) { return nextEntry(patch.get(), scan); }, cursor, result);
}

void scanHeaders(const char* patchPath, ScannedHeaders& headers) {
  headers = ScannedHeaders{};
  FilePtr patch = openRegularFile(patchPath);
  if (!patch) return;
  headers.opened = true;
  EntryCursor scan;
  while ((headers.end = nextEntry(patch.get(), scan)) == kEntryRead) headers.entries.push_back(scan);
}

Error lookUpEntry(const char* oldPath, const ScannedHeaders& headers, const char* patchPath, EntryCursor& cursor,
                  LookupResult& result, FileStamp* oldStamp, Md5Pairing* pairing) {
  result = kLookupError;
  if (!headers.opened) {
    result = kLookupNoEntry;
    return {};
  }
  Digest oldDigest;
  if (Error error = digestOld(oldPath, oldDigest, oldStamp, pairing)) return error;
  size_t next = 0;
  auto replay = [&](EntryCursor& scan) {
    if (next == headers.entries.size()) return headers.end;
    scan = headers.entries[next++];
    return kEntryRead;
  };
  return answer(oldDigest, patchPath, replay, cursor, result);
}

LookupResult findPatchEntry(const char* oldPath, const char* patchPath, EntryCursor& cursor) {
  LookupResult result;
  lookUpEntry(oldPath, patchPath, cursor, result);
  return result;
}

}  // namespace drevix
