/*
 * Answers whether a patch file holds an entry for an old file, or one whose new content the old
 * file already is. Both ways of looking up digest the old file and feed entry headers, one at a
 * time, to the same rule in answer(): one walks the patch file itself, the other replays headers
 * that scanHeaders gathered before, so many old files can share one scan. The patch file is dealt
 * with first, so one that cannot be opened gives kLookupNoEntry even when the old file is missing
 * too.
 */
#include "applier/lookup.h"

#include <sys/stat.h>

#include <string>
#include <vector>

#include "common/error.h"
#include "common/file_stamp.h"
#include "common/regular_file.h"
#include "common/stdio_file.h"
#include "format/lookup_rule.h"

namespace drevix {

namespace {

// Digests between two fstat calls on the same open file and gives out the stamp only when both
// agree, since otherwise the digest may match no single state of the file. On an error *oldStamp
// keeps what it held.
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

// The cursor nextEntry leaves at `entry` of the scanned `index`.
EntryCursor cursorAt(const PatchIndex& index, const IndexedEntry& entry) {
  EntryCursor cursor;
  cursor.entryIndex = static_cast<int64_t>(entry.number);
  cursor.entryCount = static_cast<int64_t>(index.entryCount);
  cursor.entryOffset = static_cast<int64_t>(entry.offset);
  cursor.payloadLength = entry.payloadLength();
  cursor.oldDigest = entry.header.oldDigest;
  cursor.newDigest = entry.header.newDigest;
  cursor.headerRead = true;
  return cursor;
}

// One header as the lookup rule sees it.
struct Seen {
  // Stays at the last header read when `next` stops, which is the entry the damage message names;
  // 0 when none was read.
  int64_t number = 0;
  const Digest* oldDigest = nullptr;
  const Digest* newDigest = nullptr;
};

// The lookup rule over the headers `next` reads one at a time (kEntryRead
// while there is one); `take` makes the cursor of the one just read, only
// when it becomes the answer.
template <typename Next, typename Take>
Error answer(const Digest& oldDigest, const char* patchPath, Next next, Take take, EntryCursor& cursor,
             LookupResult& result) {
  Seen seen;
  LookupScan rule(oldDigest);
  int rc;
  while ((rc = next(seen)) == kEntryRead) {
    if (rule.see(static_cast<size_t>(seen.number), *seen.oldDigest, *seen.newDigest)) cursor = take();
    // A match of the old digest ends the scan. A match of the new digest does not, as a later
    // header may still match the old one and outrank it.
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
                                        std::to_string(seen.number) + " is damaged"};
}

}  // namespace

Error lookUpEntry(const char* oldPath, const char* patchPath, EntryCursor& cursor, LookupResult& result,
                  FileStamp* oldStamp) {
  // Set first, so that the early return for an unreadable old file leaves a defined result;
  // findPatchEntry drops the Error and relies on this.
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
  EntryCursor scan;
  auto walk = [&](Seen& seen) {
    int rc = nextEntry(patch.get(), scan);
    if (rc == kEntryRead) seen = {scan.entryIndex, &scan.oldDigest, &scan.newDigest};
    return rc;
  };
  return answer(oldDigest, patchPath, walk, [&] { return scan; }, cursor, result);
}

void scanHeaders(const char* patchPath, ScannedHeaders& headers) {
  headers = ScannedHeaders{};
  FilePtr patch = openRegularFile(patchPath);
  if (!patch) return;
  headers.opened = true;
  headers.end = scanPatchIndex(fileno(patch.get()), headers.index);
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
  const std::vector<IndexedEntry>& entries = headers.index.entries;
  size_t next = 0;
  auto replay = [&](Seen& seen) {
    // Damage the scan met comes up only after the headers before it, just as a walk would meet it.
    if (next == entries.size()) return headers.end == ScanEnd::kDamaged ? kEntryDamaged : kEntriesEnd;
    const IndexedEntry& entry = entries[next++];
    seen = {static_cast<int64_t>(entry.number), &entry.header.oldDigest, &entry.header.newDigest};
    return kEntryRead;
  };
  // `next` has already moved past the entry just read, hence the - 1; it is at least 1 here, as
  // the cursor is taken only after a read.
  return answer(oldDigest, patchPath, replay, [&] { return cursorAt(headers.index, entries[next - 1]); }, cursor,
                result);
}

LookupResult findPatchEntry(const char* oldPath, const char* patchPath, EntryCursor& cursor) {
  LookupResult result;
  lookUpEntry(oldPath, patchPath, cursor, result);
  return result;
}

}  // namespace drevix
