// The whole application of an arbitrary patch file to a fixed old file,
// into a scratch directory: lookup, then the application when it finds an
// entry. Nothing may be left in the scratch directory but a new file that
// holds exactly what its entry names.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "applier/apply.h"
#include "applier/lookup.h"
#include "format/format.h"
#include "fuzz/fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string kOld = drevix::fuzz::fixedOldContent();
  static const std::string kScratch = drevix::fuzz::scratchDirectory("/tmp/drevix-fuzz-XXXXXX");
  static const std::string kNew = kScratch + "/new";
  drevix::fuzz::MemoryFile old("old", reinterpret_cast<const uint8_t*>(kOld.data()), kOld.size());
  drevix::fuzz::MemoryFile patch("patch", data, size);
  if (!old.ok() || !patch.ok()) return 0;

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
