#include "applier/overlap.h"

#include <sys/stat.h>

#include <atomic>
#include <exception>
#include <system_error>
#include <thread>

#include "format/format.h"

namespace drevix {
namespace {

void applyFound(const char* oldPath, const char* newPath, const char* patchPath, const ApplyProgress& progress,
                bool sync, LookupAndApply& out) {
  if (out.lookupError || out.lookup != kLookupFound) return;
  out.applied = true;
  out.applyError = applyEntryAt(oldPath, newPath, patchPath, out.cursor.entryOffset, out.oldStamp, progress,
                                out.upToDate, sync);
}

// The offset of the one entry whose old size is `size`, and its new size;
// -1 when no entry or several have it. A guess only: the lookup decides.
int64_t onlyCandidate(const ScannedHeaders& headers, uint64_t size, uint64_t& newSize) {
  int64_t found = -1;
  for (const IndexedEntry& entry : headers.index.entries) {
    if (decodePlain64(entry.raw.data() + kOldSizeOffset) != size) continue;
    if (found >= 0) return -1;
    found = static_cast<int64_t>(entry.offset);
    newSize = decodePlain64(entry.raw.data() + kNewSizeOffset);
  }
  return found;
}

}  // namespace

void lookUpAndApply(const char* oldPath, const char* newPath, const char* patchPath, const ApplyProgress& progress,
                    bool sync, LookupAndApply& out, uint64_t overlapFrom) {
  out = LookupAndApply{};
  struct stat status;
  if (stat(oldPath, &status) != 0 || !S_ISREG(status.st_mode) || static_cast<uint64_t>(status.st_size) < overlapFrom) {
    out.lookupError = lookUpEntry(oldPath, patchPath, out.cursor, out.lookup, &out.oldStamp);
    return applyFound(oldPath, newPath, patchPath, progress, sync, out);
  }
  ScannedHeaders headers;
  scanHeaders(patchPath, headers);
  uint64_t newSize = 0;
  const int64_t candidate =
      headers.opened ? onlyCandidate(headers, static_cast<uint64_t>(status.st_size), newSize) : -1;
  Md5Pairing pairing;  // the old digest and the new one hashed side by side
  auto lookUp = [&](Md5Pairing* hosting) {
    out.lookupError = lookUpEntry(oldPath, headers, patchPath, out.cursor, out.lookup, &out.oldStamp, hosting);
  };
  if (candidate < 0) {
    lookUp(nullptr);
    return applyFound(oldPath, newPath, patchPath, progress, sync, out);
  }

  std::atomic<bool> abandon{false};
  std::exception_ptr failed;  // what the digest's thread threw, for this one
  std::thread digest;
  // The rebuild is announced as the digest's guest from the start, so that
  // the digest waits for its first pieces rather than run ahead alone; the
  // application's writer leaves once it has no more, and so does this,
  // in case the application ends before its writer starts.
  pairing.guestArrives(newSize);
  try {
    digest = std::thread([&] {
      try {
        Md5Pairing::Hosting hosting(&pairing, static_cast<uint64_t>(status.st_size));
        lookUp(&pairing);
      } catch (...) {
        failed = std::current_exception();
      }
      if (failed || out.lookupError || out.lookup != kLookupFound || out.cursor.entryOffset != candidate ||
          out.oldStamp == FileStamp{}) {
        abandon = true;
      }
    });
  } catch (const std::system_error&) {
    pairing.guestLeaves();
    lookUp(nullptr);
    return applyFound(oldPath, newPath, patchPath, progress, sync, out);
  }
  bool placed = false;
  Speculation speculation;
  speculation.abandon = &abandon;
  speculation.pairing = &pairing;
  speculation.mayPlace = [&](const FileStamp& rebuiltFrom) {
    digest.join();
    placed = !abandon && rebuiltFrom == out.oldStamp;
    return placed;
  };
  bool upToDate = false;
  Error error;
  try {
    error = applyEntryAt(oldPath, newPath, patchPath, candidate, FileStamp{}, progress, upToDate, sync, &speculation);
  } catch (...) {
    abandon = true;
    pairing.guestLeaves();
    if (digest.joinable()) digest.join();
    throw;
  }
  pairing.guestLeaves();
  if (digest.joinable()) digest.join();
  if (failed) std::rethrow_exception(failed);
  if (placed) {
    out.applied = true;
    out.applyError = error;
    out.overlapped = true;
    return;
  }
  // What was rebuilt is thrown away, whatever became of it.
  applyFound(oldPath, newPath, patchPath, progress, sync, out);
}

}  // namespace drevix
