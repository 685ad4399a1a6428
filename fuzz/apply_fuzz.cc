// The whole application of an arbitrary patch file to a fixed old file,
// into a scratch directory: lookup, then the application when it finds an
// entry. Nothing may be left in the scratch directory but a new file that
// holds exactly what its entry names. The lookup and the application
// overlapped (the rebuild begun beside the lookup's digest) must tell and
// leave just what they tell and leave one after the other.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "applier/apply.h"
#include "applier/lookup.h"
#include "applier/overlap.h"
#include "format/format.h"
#include "fuzz/fuzz_util.h"

namespace {

// What a lookup and application told, and the digest of what they left.
std::string outcomeOf(const drevix::LookupAndApply& run, const std::string& newPath) {
  std::string text = std::to_string(static_cast<int>(run.lookupError.code())) + run.lookupError.detail() + "|" +
                     std::to_string(run.lookup) + "|" + std::to_string(run.cursor.entryOffset) + "|" +
                     std::to_string(run.applied) + std::to_string(static_cast<int>(run.applyError.code())) +
                     run.applyError.detail() + "|" + std::to_string(run.upToDate) + "|";
  FILE* file = std::fopen(newPath.c_str(), "rb");
  if (file == nullptr) return text + "none";
  drevix::Digest digest;
  int digested = drevix::digestFile(file, digest);
  std::fclose(file);
  return text + (digested == 0 ? drevix::toHex(digest) : "unreadable");
}

void checkOverlapped(const std::string& oldPath, const std::string& patchPath, const std::string& newPath) {
  std::string told[2];
  for (int overlapped = 0; overlapped < 2; ++overlapped) {
    unlink(newPath.c_str());
    drevix::LookupAndApply run;
    drevix::lookUpAndApply(oldPath.c_str(), newPath.c_str(), patchPath.c_str(), nullptr, true, run,
                           overlapped ? 0 : UINT64_MAX);
    told[overlapped] = outcomeOf(run, newPath);
  }
  unlink(newPath.c_str());
  if (told[0] != told[1]) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string kOld = drevix::fuzz::fixedOldContent();
  static const std::string kScratch = drevix::fuzz::scratchDirectory("/tmp/drevix-fuzz-XXXXXX");
  static const std::string kNew = kScratch + "/new";
  drevix::fuzz::MemoryFile old("old", reinterpret_cast<const uint8_t*>(kOld.data()), kOld.size());
  drevix::fuzz::MemoryFile patch("patch", data, size);
  if (!old.ok() || !patch.ok()) return 0;

  checkOverlapped(old.path(), patch.path(), kNew);
  drevix::EntryCursor cursor;
  if (drevix::findPatchEntry(old.path().c_str(), patch.path().c_str(), cursor) != drevix::kLookupFound) return 0;
  bool upToDate = false;
  drevix::Error error = drevix::applyEntryAt(old.path().c_str(), kNew.c_str(), patch.path().c_str(),
                                             cursor.entryOffset, drevix::FileStamp{}, nullptr, upToDate);
  struct stat result;
  bool written = stat(kNew.c_str(), &result) == 0;
  uint8_t header[drevix::kEntryHeaderSize];
  if (!error && pread(patch.fd(), header, sizeof header, cursor.entryOffset) != static_cast<ssize_t>(sizeof header)) {
    __builtin_trap();
  }
  if (!error && upToDate) {
    // An entry whose new digest is the old one's, for a file of the new size:
    // the old file is its new content already, and nothing is written.
    if (written || drevix::decodePlain64(header + drevix::kNewSizeOffset) != kOld.size()) __builtin_trap();
    drevix::Digest digest;
    drevix::digestBuffer(reinterpret_cast<const uint8_t*>(kOld.data()), static_cast<int64_t>(kOld.size()), digest);
    if (digest != drevix::readDigest(header + drevix::kNewDigestOffset)) __builtin_trap();
  } else if (!error) {
    // Success means the new file is exactly what the entry names.
    FILE* file = std::fopen(kNew.c_str(), "rb");
    if (file == nullptr) __builtin_trap();
    drevix::Digest digest;
    int digested = drevix::digestFile(file, digest);
    std::fclose(file);
    if (digested != 0 || digest != drevix::readDigest(header + drevix::kNewDigestOffset)) __builtin_trap();
  } else if (written) {
    __builtin_trap();  // a failed application touched the new path
  }
  unlink(kNew.c_str());
  return 0;
}
